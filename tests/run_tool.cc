/*
 * Runs a program as a child process with a chosen environment and collects its output, exit state
 * and pid. RunProgram prepares the argument and environment arrays, forks, drains both pipes to
 * end of file, and then waits for the exit. Helper threads write into the result as well, so they
 * are joined before it is returned.
 */
#include "tests/run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace vune::e2e {

namespace {

// End of file arrives once every write end is closed, which is why the parent closes its own
// copies before reading.
std::string ReadAllFrom(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

}  // namespace

std::string ToolPath() { return VUNE_INSPECT_PATH; }

RunResult RunProgram(const std::string& program, const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  // Overrides are laid over the inherited environment; an entry without a value removes the
  // variable.
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers reach into env_strings, which must not grow or change from here on.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // A failed chdir shows up as status 126, a failed exec as 127.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  r.pid = static_cast<int>(pid);

  // The watchdog kills the child at the end of its time limit unless it has
  // ended by then. "Ended" is set only once the child has exited but before it
  // is reaped, so the pid the watchdog signals is always still the child's.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread watchdog;
  if (options.time_limit.count() > 0) {
    watchdog = std::thread([&] {
      std::unique_lock<std::mutex> l(mu);
      if (!cv.wait_for(l, options.time_limit, [&] { return ended; })) {
        ::kill(pid, SIGKILL);
        r.timed_out = true;
      }
    });
  }

  // Both pipes are drained at once. Read one after the other, a child filling the stderr pipe
  // would block while the parent still waited on stdout.
  std::thread err_reader([&] { r.err = ReadAllFrom(err_pipe[0]); });
  r.out = ReadAllFrom(out_pipe[0]);
  err_reader.join();
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> l(mu);
    ended = true;
  }
  cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by the watchdog gives status -1 and signal 9.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return r;
}

}  // namespace vune::e2e
