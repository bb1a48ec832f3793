// UniqueFd: the sole owner of one open file descriptor.
//
// The descriptor is closed exactly once: by Close, by reset, or when the
// owner is destroyed (a close error is then ignored). release hands the
// descriptor to the caller, who closes it from then on. Moving transfers
// ownership and leaves the source empty; copying is not allowed.
//
// A UniqueFd is not safe for use from several threads at once; different
// UniqueFd values may be used from different threads freely.
//
// RetryOnEintr repeats a system call that a signal interrupted.
#ifndef VUNE_BASE_FD_H_
#define VUNE_BASE_FD_H_

#include <cerrno>
#include <string_view>

#include "base/error.h"

namespace vune {

// Calls f, a system call that returns a negative value and sets errno when
// it fails, again for as long as it fails with EINTR. Returns the result of
// the last call; errno is then that call's. Runs on the calling thread.
template <class F>
auto RetryOnEintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

class UniqueFd {
 public:
  // Owns nothing.
  UniqueFd() = default;
  // Takes ownership of fd; a negative fd means nothing is owned.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}

  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  // Closes the descriptor owned so far (error ignored), then takes other's.
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  // Closes the owned descriptor, ignoring a close error.
  ~UniqueFd();

  // The descriptor, or -1 when nothing is owned. Ownership stays here.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing: returns the descriptor (or -1) and
  // leaves this empty.
  int release();

  // Closes the owned descriptor (error ignored) and takes ownership of fd
  // (-1 or any negative value: nothing).
  void reset(int fd = -1);

  // Closes the owned descriptor now and reports the outcome: no error, or
  // Error::Sys("close", path, errno). The descriptor is released whatever
  // close returns (it is never closed twice). Closing an empty UniqueFd
  // succeeds and does nothing.
  Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

}  // namespace vune

#endif  // VUNE_BASE_FD_H_
