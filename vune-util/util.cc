/*
 * Provides SHA2-256 hashing, an existence check and shared error values, which Init creates after
 * initialising multihash.
 */
#include "vune-util/util.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/abort.h"
#include "base/init_once.h"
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
  // The length -1 asks for the full 32-byte digest.
  auto mh = multihash::Sum(data, multihash::SHA2_256, -1);
  if (!mh.ok()) Abort("multihash failed to hash using SHA2_256.");
  return std::move(mh).value();
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent: a path that runs through a regular file fails with ENOTDIR and so
  // counts as existing.
  return errno != ENOENT;
}

void Init() {
  static InitOnce once;
  once.Run([] {
    multihash::Init();
    ErrNotImplemented();
    ErrTimeout();
    ErrSearchIncomplete();
    errCast();
  });
}

}  // namespace vune::util
