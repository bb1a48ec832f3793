// Helpers for tests only (never linked into the tool): whole-file reads and
// writes, environment variables set for one scope, and running a check in a
// child process, optionally as the unprivileged user nobody so that file
// permissions apply to a root run.
#ifndef VUNE_BASE_TEST_UTIL_H_
#define VUNE_BASE_TEST_UTIL_H_

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vune::test {

// The contents of the file at path ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the contents of the file at path with bytes, making the file when
// it does not exist.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets or clears environment variables and, when it goes out of scope,
// gives each one back the value it had before the first change (or removes
// it if it had none).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets name to value at once.
  ScopedEnv(const char* name, const std::string& value) { Set(name, value.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Sets name to value; a null value removes the variable.
  void Set(const char* name, const char* value) {
    Save(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  void Save(const char* name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

namespace internal {

inline bool RunInChild(const std::function<bool()>& fn, bool unprivileged) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A root child becomes user and group 65534 with no supplementary
    // groups; exit status 3 tells that this failed.
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace internal

// Runs fn in a child process and returns whether it returned true. Checks
// made in fn (EXPECT_*) are not seen by the parent: fn reports by its result.
inline bool RunInChild(const std::function<bool()>& fn) {
  return internal::RunInChild(fn, /*unprivileged=*/false);
}

// Like RunInChild, but when this process is root the child first becomes the
// unprivileged user nobody, so that file permissions apply.
inline bool RunUnprivileged(const std::function<bool()>& fn) {
  return internal::RunInChild(fn, /*unprivileged=*/true);
}

}  // namespace vune::test

#endif  // VUNE_BASE_TEST_UTIL_H_
