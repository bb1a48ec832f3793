// Test helpers for the log package: capture what is written to a file
// descriptor, and set the logging environment.
#ifndef VUNE_LOG_TEST_UTIL_H_
#define VUNE_LOG_TEST_UTIL_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "log/log.h"

namespace vune::log::testing {

// Sends everything written to fd into a temporary file until Stop().
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/vune-log-capture-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { Stop(); }

  // Restores fd and returns everything written to it meanwhile.
  std::string Stop() {
    if (saved_ < 0) return text_;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, off);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
      off += n;
    }
    ::close(file_);
    return text_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

// What fn writes to standard error.
inline std::string Stderr(const std::function<void()>& fn) {
  FdCapture c(STDERR_FILENO);
  fn();
  return c.Stop();
}

// Sets (or, for nullptr, unsets) VUNE_LOGGING_FMT and VUNE_LOGGING, runs
// SetupLogging and returns what it printed on standard output.
inline std::string SetupEnv(const char* format, const char* level) {
  if (format != nullptr) {
    ::setenv("VUNE_LOGGING_FMT", format, 1);
  } else {
    ::unsetenv("VUNE_LOGGING_FMT");
  }
  if (level != nullptr) {
    ::setenv("VUNE_LOGGING", level, 1);
  } else {
    ::unsetenv("VUNE_LOGGING");
  }
  FdCapture c(STDOUT_FILENO);
  SetupLogging();
  return c.Stop();
}

}  // namespace vune::log::testing

#endif  // VUNE_LOG_TEST_UTIL_H_
