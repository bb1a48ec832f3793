#include "repo/dir/dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace vune::dir {
namespace {

namespace fs = std::filesystem;

class WritableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "dir_test_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(WritableTest, MakesTheDirectoryAndLeavesNoProbe) {
  const std::string root = dir_ + "/a/b";
  ASSERT_FALSE(Writable(root));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));

  // A probe left behind by an earlier run is truncated and removed.
  std::ofstream(root + "/" + kProbeFile) << "left over";
  ASSERT_FALSE(Writable(root));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(WritableTest, Failures) {
  // The probe cannot be made: a directory stands in its place.
  fs::create_directories(dir_ + "/r/" + kProbeFile);
  EXPECT_EQ(Writable(dir_ + "/r").message(), "'" + dir_ + "/r' is not writeable");

  // The directory cannot be made: the error comes back unchanged.
  std::ofstream(dir_ + "/file") << "x";
  Error err = Writable(dir_ + "/file");
  EXPECT_EQ(err.SysErrno(), ENOTDIR);
  EXPECT_EQ(err.message(), "mkdir " + dir_ + "/file: not a directory");

  // The directory is not writable for the user: a root process checks as
  // the user nobody in a child.
  EXPECT_TRUE(test::RunUnprivileged(
      [&] { return Writable(dir_).message() == "'" + dir_ + "' is not writeable"; }));
}

}  // namespace
}  // namespace vune::dir
