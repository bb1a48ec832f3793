// Support for the end-to-end tests of the two commands: temporary
// repositories made by the fixture writer, runs of the built tool on them,
// snapshots of what a run must not change, and a parser of the content
// statistics report.
#ifndef VUNE_TESTS_E2E_UTIL_H_
#define VUNE_TESTS_E2E_UTIL_H_

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cid/cid.h"
#include "tests/run_tool.h"

namespace vune::e2e {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A way to start the tool: the program and the start of its argv.
struct ToolCommand {
  std::string program;
  std::vector<std::string> argv;
};

// Runs command with args after its argv on the repository at repo
// (VUNE_PATH), with TZ=UTC and the default log set-up, killed at the end of
// time_limit when that is above zero.
RunResult RunTool(const ToolCommand& command, const std::filesystem::path& repo,
                  const std::vector<std::string>& args,
                  std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));

// Runs the built tool with argv {"vune-inspect", args...} on the repository
// at repo, as RunTool does, with no time limit.
RunResult RunInspect(const std::filesystem::path& repo, const std::vector<std::string>& args);

// Makes user and group 65534 (nobody) own the repository at repo and
// everything in it (symbolic links themselves, not what they point to), and
// sets *command to run tool as that user with no supplementary groups:
// "/usr/bin/setpriv" with argv {"setpriv", "--reuid=65534", "--regid=65534",
// "--clear-groups", tool}. For a root test that needs file permissions to
// apply to the tool. Returns "" or the change of owner that failed.
std::string GiveToNobody(const std::filesystem::path& repo, const std::filesystem::path& tool,
                         ToolCommand* command);

// The contents of a file, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

// Every regular file under dir, by path relative to dir, with its contents.
std::map<std::string, std::string> SnapshotTree(const std::filesystem::path& dir);

// The value stored under "/local/pins" in the repository's LevelDB store, or
// nullopt when there is none. Opens the store itself: call only while no
// tool runs on the repository.
std::optional<std::string> PinRootValue(const std::filesystem::path& repo);

// The path of the block file the repository's flat-file store keeps the
// block of c in ("blocks/" + the first five characters of its name + "/" +
// name + ".data"); the file need not exist.
std::filesystem::path BlockFile(const std::filesystem::path& repo, const cid::Cid& c);

// The lines of text (each without its line feed); a last piece without a
// line feed is a line too.
std::vector<std::string> Lines(const std::string& text);

// Whether the text is a progress-line time stamp in UTC:
// "2006-01-02 15:04:05[.fraction without trailing zeros] +0000 UTC".
bool IsUtcTimeStamp(const std::string& text);

// The parsed output of content-stat.
struct Report {
  struct Row {
    std::string cid;
    std::string type;
    uint64_t size = 0;
    bool pinned = false;
    std::optional<std::string> dirents;  // the line after a directory row
    friend bool operator==(const Row&, const Row&) = default;
    friend bool operator<(const Row& a, const Row& b) { return a.cid < b.cid; }
  };
  // Lines printed between the second and third progress line (root
  // selection), and between the third and fourth (classification).
  std::vector<std::string> selection;
  std::vector<std::string> classification;
  std::vector<Row> rows;  // in printed order
};

// Parses the whole standard output of content-stat: four progress lines in
// order (time stamps checked), the lines between them, the header line and
// the rows. Returns an explanation of the first mismatch, or "" when the
// output has the report's shape.
std::string ParseReport(const std::string& out, Report* report);

// Whether rows are in table order: classified before "unknown", then pinned
// first, then larger size first. Ties may stand either way.
bool InTableOrder(const std::vector<Report::Row>& rows);

}  // namespace vune::e2e

#endif  // VUNE_TESTS_E2E_UTIL_H_
