/*
 * Wraps SHA2-256 hashing and a path check, and holds the package's shared flag and error values.
 */
#include "vune-util/util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/no_destructor.h"

namespace vune::util {

std::atomic<bool> Debug{false};

VUNE_DEFINE_ERROR(ErrNotImplemented, "Error: not implemented yet.")
VUNE_DEFINE_ERROR(ErrTimeout, "Error: Call timed out.")
VUNE_DEFINE_ERROR(ErrSearchIncomplete, "Error: Search Incomplete.")
namespace {
VUNE_DEFINE_ERROR(errCast, "cast error")
}  // namespace

multihash::Multihash Hash(std::string_view data) {
  // Length -1 yields the whole 32-byte digest.
  auto mh = multihash::Sum(data, multihash::SHA2_256, -1);
  if (!mh.ok()) {
    std::fprintf(stderr, "multihash failed to hash using SHA2_256.\n");
    std::fflush(stderr);
    std::abort();
  }
  return std::move(mh).value();
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Reads errno straight after lstat, before another call can overwrite it. A path through a
  // regular file gives ENOTDIR, hence true, so true doesn't prove the file can be opened.
  return errno != ENOENT;
}

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  multihash::Init();
  ErrNotImplemented();
  ErrTimeout();
  ErrSearchIncomplete();
  errCast();
}

}  // namespace vune::util
