// The driver's ways out before a command runs, against the built tool.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e_repo.h"

namespace vune::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Driver, NoRepository) {
  TempDir dir;
  for (const char* cmd : {"lost-pins", "content-stat"}) {
    RunResult r = RunInspect(dir.path(), {cmd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Have you turned your daemon off?\nno vune repo found in " + dir.path().string() +
                         ".\nplease run: vune init\n");
    EXPECT_FALSE(fs::exists(dir.path() / "repo.lock"));
  }
}

class DriverRepo : public RepoTest {};

TEST_F(DriverRepo, LockedByARunningNode) {
  ASSERT_FALSE(w().Close());
  const fs::path lock = root() / "repo.lock";
  const std::string owner = "{\"OwnerPID\":" + std::to_string(::getpid()) + "}\n";
  std::ofstream(lock) << owner;
  for (const char* cmd : {"lost-pins", "content-stat"}) {
    RunResult r = Run({cmd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Have you turned your daemon off?\ncannot acquire lock: file \"" + lock.string() +
                         "\" already locked\n");
    std::ifstream in(lock);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, owner);
  }
}

TEST_F(DriverRepo, NoPinState) {
  tool::FixtureOptions options;
  options.pin_state = false;
  MakeWriter(options);
  ASSERT_TRUE(File("some content\n"));
  for (const char* cmd : {"lost-pins", "content-stat"}) {
    RunResult r = Run({cmd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cannot load pin state: datastore: key not found\n");
  }
}

TEST_F(DriverRepo, StaleLockOfAnEndedRun) {
  // Every run leaves its lock behind; the next one takes the stale lock over.
  auto f = File("x\n");
  ASSERT_FALSE(w().Pin(f, true));
  ASSERT_FALSE(w().Flush());
  RunResult first = Run({"lost-pins"});
  RunResult second = Run({"lost-pins"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
}

}  // namespace
}  // namespace vune::e2e
