#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace vune {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  int old = fd_;
  fd_ = fd < 0 ? -1 : fd;
  // Linux releases the descriptor even when close fails (EINTR included), so
  // it is never retried: a retry could close a descriptor another thread
  // has just been given.
  if (old >= 0) (void)::close(old);
}

Error UniqueFd::Close(std::string_view path) {
  int fd = release();
  if (fd < 0) return Error();
  if (::close(fd) != 0) return Error::Sys("close", path, errno);
  return Error();
}

}  // namespace vune
