#include "repo/fsrepo/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vune::fsrepo {

namespace {

// The names the directory stream holds, "." and ".." left out; *list_errno
// is the errno of a failed read, else 0.
std::vector<std::string> ListNames(DIR* dir, int* list_errno) {
  std::vector<std::string> names;
  *list_errno = 0;
  while (true) {
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      *list_errno = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace

uint64_t DiskUsage(const std::string& root, const log::EventLogger& logger) {
  uint64_t sum = 0;
  // Paths still to visit, the next one last.
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      VLOG_DEBUG(logger, Error::Sys("lstat", path, errno));
      continue;
    }
    sum += static_cast<uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) continue;

    // O_NOFOLLOW: a directory replaced by a link since the lstat is not
    // followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
    if (dir == nullptr) {
      VLOG_DEBUG(logger, Error::Sys("open", path, errno));
      continue;
    }
    fd.release();  // the directory stream owns it now
    int list_errno = 0;
    std::vector<std::string> names = ListNames(dir, &list_errno);
    ::closedir(dir);
    if (list_errno != 0) {
      VLOG_DEBUG(logger, Error::Sys("readdir", path, list_errno));
      continue;
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    // Joined without cleaning, so that a ".." in root is resolved by the
    // file system rather than by the text.
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) pending.push_back(prefix + name);
  }
  return sum;
}

}  // namespace vune::fsrepo
