/*
 * Wraps the system's rename call and turns its failure into an Error that carries both paths.
 */
#include "ds-flatfs/os-rename/rename.h"

#include <cerrno>
#include <cstdio>

namespace vune::osrename {

Error Rename(const std::string& src, const std::string& dst) {
  int errnum = 0;
  if (src.find('\0') != std::string::npos || dst.find('\0') != std::string::npos) {
    errnum = EINVAL;
  } else if (::rename(src.c_str(), dst.c_str()) != 0) {
    // Saved at once, since the string work below may change errno.
    errnum = errno;
  }
  if (errnum == 0) return Error();
  std::string paths;
  paths.reserve(src.size() + 1 + dst.size());
  paths.append(src).append(1, ' ').append(dst);
  return Error::Sys("rename", paths, errnum);
}

}  // namespace vune::osrename
