#include "vune-util/util.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/no_destructor.h"

namespace vune::util {

std::atomic<bool> Debug{false};

VUNE_DEFINE_ERROR(ErrNotImplemented, "Error: not implemented yet.")
VUNE_DEFINE_ERROR(ErrTimeout, "Error: Call timed out.")
VUNE_DEFINE_ERROR(ErrSearchIncomplete, "Error: Search Incomplete.")
namespace {
VUNE_DEFINE_ERROR(errCast, "cast error")
}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  ErrNotImplemented();
  ErrTimeout();
  ErrSearchIncomplete();
  errCast();
}

}  // namespace vune::util
