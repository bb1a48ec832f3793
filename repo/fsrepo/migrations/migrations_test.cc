/*
 * Checks the version file's parsing and failures, and how the distribution address is taken from
 * the environment. The version tests write a file into a fresh directory and read it back through
 * RepoPath. The address tests fork, because Init acts once per process and a second environment
 * could not be tried in the same one.
 */
#include "repo/fsrepo/migrations/migrations.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace vune::migrations {
namespace {

namespace fs = std::filesystem;

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories; remove_all clears what an earlier run with the same id left.
    dir_ = ::testing::TempDir() + "migrations_test_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<int64_t> VersionOf(const std::string& contents) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Version opens it. Opening truncates, so nothing of the previous case remains.
    std::ofstream(dir_ + "/version", std::ios::binary) << contents;
    return RepoPath(dir_).Version();
  }

  std::string dir_;
};

TEST(RepoPathTest, VersionFile) {
  EXPECT_EQ(RepoPath("/r").VersionFile(), "/r/version");
  EXPECT_EQ(RepoPath("/r/./x/").VersionFile(), "/r/x/version");
  EXPECT_EQ(RepoPath("rel").VersionFile(), "rel/version");
}

TEST_F(VersionTest, ParsesTheTrimmedDecimalText) {
  struct Case {
    const char* contents;
    int64_t version;
    const char* message;  // nullptr: parses
  } cases[] = {
      {"4", 4, nullptr},
      {" \t4\n\r\n", 4, nullptr},
      {"3\n", 3, nullptr},
      {"+5", 5, nullptr},
      {"-1", -1, nullptr},
      {"0004", 4, nullptr},
      {"9223372036854775807", 9223372036854775807, nullptr},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {"abc\n", 0, "parsing \"abc\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"  \n", 0, "parsing \"\": invalid syntax"},
      {"4 4", 0, "parsing \"4 4\": invalid syntax"},
      {"4.0", 0, "parsing \"4.0\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999x", 0, "parsing \"99999999999999999999x\": value out of range"},
      {"\"4\"", 0, "parsing \"\\\"4\\\"\": invalid syntax"},
  };
  // The limits are tried from both sides: 9223372036854775807 parses and one more is out of range,
  // and likewise for the negative end. The digits followed by x count as out of range because the
  // 19th nine already exceeds the limit, before the x is reached.
  for (const Case& tc : cases) {
    Result<int64_t> v = VersionOf(tc.contents);
    if (!tc.message) {
      ASSERT_TRUE(v.ok()) << tc.contents << ": " << v.error().message();
      EXPECT_EQ(*v, tc.version) << tc.contents;
    } else {
      ASSERT_FALSE(v.ok()) << tc.contents;
      EXPECT_EQ(v.error().message(), tc.message);
    }
  }
}

TEST_F(VersionTest, Failures) {
  // SetUp made the directory but no version file, so stat fails with ENOENT.
  Result<int64_t> v = RepoPath(dir_).Version();
  ASSERT_FALSE(v.ok());
  const VersionFileNotFound* missing = v.error().As<VersionFileNotFound>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->root(), dir_);
  EXPECT_EQ(v.error().message(), "no version file in repo at " + dir_);

  v = RepoPath("").Version();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "invalid repo path \"\"");

  // A directory passes stat and can be opened read-only; it is the read that fails, with EISDIR.
  // This must stay distinct from a missing file.
  fs::create_directory(dir_ + "/version");
  v = RepoPath(dir_).Version();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().SysErrno(), EISDIR);
  EXPECT_EQ(v.error().As<VersionFileNotFound>(), nullptr);
}

// Runs fn in a child process (so that Init runs there for the first time)
// and returns whether it returned true.
bool InChild(const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  // _exit skips exit handlers and static destructors, so the child does not run the test program's
  // clean-up.
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  // A failed fork, or a child ended by a signal, counts as false.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(DistPathTest, TakenFromTheEnvironmentAtStartUp) {
  EXPECT_TRUE(InChild([] {
    ::setenv("VUNE_DIST_PATH", "https://example.test/dist", 1);
    Init();
    ::setenv("VUNE_DIST_PATH", "later", 1);
    // This call must return early and leave the address from the first one in place.
    Init();
    return DistPath() == "https://example.test/dist";
  }));
  // An empty variable is treated like an unset one.
  EXPECT_TRUE(InChild([] {
    ::setenv("VUNE_DIST_PATH", "", 1);
    Init();
    return DistPath() == kDefaultDistPath;
  }));
}

}  // namespace
}  // namespace vune::migrations
