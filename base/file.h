// Whole-file reads and writes, temporary files, the atomic replacement of a
// file, and directory creation with parents: the file operations every
// package that keeps files shares.
//
// Errors are Error::Sys values: "<op> <path>: <reason>", with op one of
// open, read, stat, write, sync, close, rename, mkdir, and SysErrno() giving
// the errno. The path in a message is the one the caller passed (for a
// temporary file, its full name), so callers keep their messages by passing
// the paths they name.
//
// Nothing here keeps shared state except the per-thread scratch buffer of
// the reads and the per-thread source of temporary names: every function may
// be called from any thread at once. A TempFile, like a UniqueFd, is used by
// one thread at a time.
#ifndef VUNE_BASE_FILE_H_
#define VUNE_BASE_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"

namespace vune {

// ---- Reading ------------------------------------------------------------------

// The size of the per-thread scratch buffer: content up to one byte less is
// read without any allocation beyond the returned string.
inline constexpr size_t kReadScratchSize = 64 * 1024;

struct ReadOptions {
  // Opens with O_NONBLOCK and takes what the file holds now: a read that
  // returns fewer bytes than asked for ends the content, and a file larger
  // than the scratch buffer is read up to the size fstat reports. A named
  // pipe then reads as the bytes it holds (none without a writer) instead of
  // waiting for a writer; one whose writer has written nothing yet fails
  // with EAGAIN. A regular file reads the same either way.
  // When false, reads until read returns 0 (end of file), waiting as the
  // file's kind makes it wait. ReadAll never changes a descriptor's flags:
  // it only reads in the manner chosen.
  bool nonblocking = false;
};

// Opens path read-only (close-on-exec; O_NONBLOCK when options ask for it).
// Fails with "open <path>: ...".
Result<UniqueFd> OpenForReading(const std::string& path, const ReadOptions& options = {});

// The rest of the content of fd, read from its current offset; path names
// the file in errors. Content below kReadScratchSize bytes costs no fstat:
// with nonblocking one read, otherwise one more read to see the end. Larger
// content costs an fstat ("stat <path>: ..." on failure) and is read into a
// buffer sized from it. Read errors: "read <path>: ..."; EINTR is retried.
// fd stays open and owned by the caller.
Result<std::string> ReadAll(int fd, const std::string& path, const ReadOptions& options = {});

// OpenForReading, ReadAll and a close (its error ignored: the content is
// complete): with nonblocking, a file below kReadScratchSize costs one open,
// one read and one close.
Result<std::string> ReadFile(const std::string& path, const ReadOptions& options = {});

// ---- Writing ------------------------------------------------------------------

// Writes all of data to fd, going on after short writes and retrying EINTR.
// Fails with "write <path>: ..." (path as given; may be empty for a stream
// such as standard output, giving "write: ...").
Error WriteAll(int fd, std::string_view data, std::string_view path);

// ---- Directories and renames ----------------------------------------------------

// Creates directory path and any missing parents with the given permission
// (before the umask). Success when path already is a directory; an existing
// non-directory fails with "mkdir PATH: not a directory" (errno ENOTDIR).
// Other failures are the errors of the failing mkdir ("mkdir <dir>: ...").
Error MkdirAll(const std::string& path, mode_t mode);

// Moves src over dst in one step (rename(2)): a reader of dst sees the old
// file or the new one. Fails with "rename <src> <dst>: ...".
Error Rename(const std::string& src, const std::string& dst);

// A rename with Rename's contract, for callers that bring their own.
using RenameFunc = Error (*)(const std::string& src, const std::string& dst);

// ---- Temporary files ------------------------------------------------------------

// How temporary files are named: prefix (a path; its directory is where the
// file is made) followed by nine decimal digits, the number draw returns
// taken modulo 10^9 and written with leading zeros. An empty draw uses a
// pseudo-random source of the calling thread, seeded from the clock, the
// thread id and a stack address, so that concurrent writers need no lock.
struct TempName {
  std::string prefix;
  std::function<uint32_t()> draw = nullptr;
};

// Temporary-file names tried before the create error is given up on.
inline constexpr int kDefaultMaxTempNames = 10000;

// One exclusively created temporary file, open for reading and writing.
// The TempFile owns both the descriptor and the file: destroying it (or
// Discard) closes the descriptor when still open and removes the file,
// unless RenameOver has moved it into place. Move-only.
class TempFile {
 public:
  // Creates prefix + nine digits (TempName) with O_RDWR | O_CREAT | O_EXCL
  // and permission bits mode (before the umask). A name that exists already
  // is drawn again, at most max_names names in all; then, or on any other
  // failure, the last create error is returned ("open <name>: ...").
  static Result<TempFile> Create(const TempName& name, mode_t mode,
                                 int max_names = kDefaultMaxTempNames);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Discard(); }

  // The file's full name.
  const std::string& path() const { return path_; }
  // The descriptor; -1 once closed. Ownership stays here.
  int fd() const { return fd_.get(); }

  // WriteAll of data ("write <name>: ...").
  Error Write(std::string_view data);
  // Flushes the content to stable storage (fsync; "sync <name>: ...").
  Error Sync();
  // Closes the descriptor ("close <name>: ..."); it is released whatever
  // close returns. The file stays until RenameOver or Discard.
  Error Close();
  // Moves the file over target with rename (Rename when none is given);
  // returns rename's error. On success the file counts as moved into place
  // and is no longer removed; on failure it stays this TempFile's.
  Error RenameOver(const std::string& target, RenameFunc rename = nullptr);
  // Closes the descriptor when still open and removes the file unless it
  // was moved into place; errors of this clean-up are ignored. Idempotent.
  void Discard();

 private:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
  bool done_ = false;  // moved into place, discarded, or moved from
};

// ---- Atomic replacement -----------------------------------------------------------

// How AtomicWrite makes and finishes its temporary file. The durability
// choices are the caller's: the flat-file store flushes file contents only
// when configured to, the configuration writer always does, neither flushes
// directories.
struct AtomicWriteOptions {
  TempName name;       // must name a file in target's directory
  mode_t mode = 0600;  // permission bits of the new file
  int max_names = kDefaultMaxTempNames;
  bool sync_file = false;       // fsync the content before the close
  bool sync_dir = false;        // fsync target's directory after the rename
  RenameFunc rename = nullptr;  // nullptr: Rename
};

// Replaces target whole: creates the temporary file (TempFile::Create),
// lets fill write the content into it, flushes it when sync_file, closes
// it, renames it over target and, when sync_dir, flushes the directory of
// target (DirName; "open <dir>: ..." or "sync <dir>: ..."). Returns the
// first error, in that order; on every failure before the rename has
// succeeded the temporary file is closed and removed and target is left as
// it was. A failed directory flush comes after the replacement: target then
// holds the new content. The directory of target must exist.
Error AtomicWrite(const std::string& target, const AtomicWriteOptions& options,
                  const std::function<Error(TempFile&)>& fill);

// AtomicWrite with fill writing data (TempFile::Write).
Error AtomicWrite(const std::string& target, std::string_view data,
                  const AtomicWriteOptions& options);

}  // namespace vune

#endif  // VUNE_BASE_FILE_H_
