// The repository's format version file and the address of the migration
// programs.
//
// Thread safety: RepoPath is a plain value; its operations may run on any
// thread. DistPath() is set once by Init() at start-up and only read after.
#ifndef VUNE_REPO_FSREPO_MIGRATIONS_MIGRATIONS_H_
#define VUNE_REPO_FSREPO_MIGRATIONS_MIGRATIONS_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace vune::migrations {

// Default address from which migration programs are distributed.
inline constexpr const char kDefaultDistPath[] = "https://gateway.vune.io/vune/dist";

// A repository root.
class RepoPath {
 public:
  explicit RepoPath(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The root joined with "version" by "/" (and cleaned).
  std::string VersionFile() const;

  // The repository's format version: the version file's content without
  // surrounding white space, read as a decimal integer (optional sign, 64-bit).
  // Fails with "invalid repo path \"ROOT\"" for an empty root; with a
  // VersionFileNotFound error when the file does not exist; with the system
  // error when it cannot be read; with "parsing \"TEXT\": invalid syntax" or
  // "parsing \"TEXT\": value out of range" when the text is no such integer.
  Result<int64_t> Version() const;

 private:
  std::string path_;
};

// Payload of the error for a repository without a version file
// (err.As<VersionFileNotFound>()); its text is
// "no version file in repo at " followed by the root.
class VersionFileNotFound : public ErrorRep {
 public:
  explicit VersionFileNotFound(std::string root)
      : ErrorRep("no version file in repo at " + root), root_(std::move(root)) {}
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// The address of the migration programs: VUNE_DIST_PATH when it was non-empty
// at start-up, else kDefaultDistPath. Nothing in this system reads it.
const std::string& DistPath();

// Start-up: takes DistPath from the environment. Idempotent.
void Init();

}  // namespace vune::migrations

#endif  // VUNE_REPO_FSREPO_MIGRATIONS_MIGRATIONS_H_
