// The repository lock file and the file lock it relies on.
//
// A lock file names its holder: it holds {"OwnerPID":N} and a line feed, N
// being the holder's process id. Between processes the exclusive creation of
// the file decides who holds it; within this process a table of held lock
// files (absolute paths, guarded by a mutex of its own) refuses a second
// lock on the same file. A lock file left behind by a process that has ended
// is stale: the next locker removes it and takes the lock.
//
// A process counts as alive when its id lies between 1 and the largest
// process id the system hands out and kill(pid, 0) succeeds or fails with
// EPERM. A stale file whose id has meanwhile been given to another process
// keeps the lock held until the file is removed.
//
// Thread safety: every function and Closer::Close may be called from any
// thread.
#ifndef VUNE_REPO_FSREPO_LOCK_LOCK_H_
#define VUNE_REPO_FSREPO_LOCK_LOCK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vune::lock {

// The release handle of a held lock. The lock file stays open while the lock
// is held. Destroying the handle without Close leaves the lock held (file and
// table entry) for the rest of the process.
class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the lock: removes the path from the table, closes the file and
  // removes it. Returns the removal's error if it failed, else the close's
  // error, else success. Only the first call acts; later calls return the
  // first call's result.
  virtual Error Close() = 0;
};

// Name of the lock file in the repository root.
inline constexpr const char kLockFile[] = "repo.lock";

// Locks the repository at confdir: LockFile on confdir joined with
// "repo.lock" (joined with "/" and cleaned); its result unchanged.
Result<std::shared_ptr<Closer>> Lock(const std::string& confdir);

// Takes the file lock on path:
// - the path is made absolute (a failure to find the working directory is
//   returned unchanged);
// - a path this process holds already fails with "file %q already locked";
// - a non-empty existing file is judged: contents that are not an object
//   whose OwnerPID is a non-zero integer fail with
//   "can't Lock file %q: has invalid contents" (the file stays); a live owner
//   fails with "file %q already locked"; a stale file is removed;
// - the file is then created exclusively (0666 before the umask), failing with
//   "failed to create lock file %s %v" (an empty existing file fails here),
//   and the owner record of this process is written, failing with
//   "cannot write owner pid: %v" (the file is then closed and removed).
// Errors of these last three steps are wrapped as "cannot acquire lock: %v".
// %q is the absolute path as Quote (base/quote.h) prints it.
Result<std::shared_ptr<Closer>> LockFile(const std::string& path);

// The lock file content naming process pid: {"OwnerPID":pid} and a line feed.
std::string OwnerRecord(int64_t pid);

// The owner's process id read from lock file contents: the first JSON value
// must be an object; every member named OwnerPID (exactly or without regard
// to case) sets the id, a null leaving it as it is, and anything after that
// value is ignored. Any other value for it (a fraction, an exponent, an
// integer outside the 64-bit range, text, a container) or contents of
// another shape give 0, as do contents without an owner. Never fails.
int64_t ParseOwner(std::string_view contents);

// Start-up: runs the initialiser of log, then obtains the logger "lock".
// Idempotent.
void Init();

}  // namespace vune::lock

#endif  // VUNE_REPO_FSREPO_LOCK_LOCK_H_
