// Test support: runs a program as a child process and captures what it writes.
#ifndef VUNE_TESTS_RUN_TOOL_H_
#define VUNE_TESTS_RUN_TOOL_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vune::e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended the child, 0 when it exited
  bool timed_out = false;  // the child was killed at the end of its time limit
  int pid = -1;     // the child's process id
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  // argv exactly as the child receives it; may be empty (argc 0).
  std::vector<std::string> argv;
  // Environment changes on top of the test's own: a value sets the variable,
  // nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Working directory of the child; empty keeps the test's.
  std::string cwd;
  // When above zero, the child is killed (SIGKILL) if it has not ended this
  // long after it started: a run that hangs fails its test instead of
  // holding it up.
  std::chrono::milliseconds time_limit{0};
};

// Runs program with the options and waits for it to end (or for its time
// limit).
RunResult RunProgram(const std::string& program, const RunOptions& options);

// Path of the built vune-inspect executable.
std::string ToolPath();

}  // namespace vune::e2e

#endif  // VUNE_TESTS_RUN_TOOL_H_
