// The command word test and the usage line, run against the built tool.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/run_tool.h"

namespace vune::e2e {
namespace {

namespace fs = std::filesystem;

TEST(ToolUsage, AnythingButACommandWordPrintsUsageAndTouchesNothing) {
  fs::path repo = fs::temp_directory_path() / ("vune-usage-" + std::to_string(::getpid()));
  fs::create_directories(repo);
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  const Case cases[] = {
      {{"vune-inspect"}, "usage: vune-inspect [ lost-pins | content-stat ]\n"},
      {{"./some/where/tool", "LOST-PINS"}, "usage: ./some/where/tool [ lost-pins | content-stat ]\n"},
      {{"x", "lost-pinsX"}, "usage: x [ lost-pins | content-stat ]\n"},
      {{"x", "content-stat "}, "usage: x [ lost-pins | content-stat ]\n"},
      {{"x", ""}, "usage: x [ lost-pins | content-stat ]\n"},
      // An empty argument list, possible through exec, prints an empty name.
      {{}, "usage:  [ lost-pins | content-stat ]\n"},
  };
  for (const auto& c : cases) {
    RunOptions opt{c.argv, {{"VUNE_PATH", repo.string()}}, {}};
    RunResult r = RunProgram(ToolPath(), opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(fs::is_empty(repo)) << "the usage line must not look at the repository";
  fs::remove_all(repo);
}

}  // namespace
}  // namespace vune::e2e

namespace vune::e2e {
namespace {

TEST(ToolUsage, StartUpRunsBeforeTheUsageLine) {
  // The log set-up reads VUNE_LOGGING at start-up, before the command word is
  // looked at: an invalid level prints its line first.
  RunOptions opt{{"vune-inspect"}, {{"VUNE_LOGGING", "warn"}}, {}};
  RunResult r = RunProgram(ToolPath(), opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "error setting log levels logger: invalid log level\n"
            "usage: vune-inspect [ lost-pins | content-stat ]\n");
}

}  // namespace
}  // namespace vune::e2e
