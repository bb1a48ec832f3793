/*
 * Exercises Rename on real files in a directory made afresh for each test and removed after it.
 * The cases cover a move over an existing file and onto a free name, the error for a missing
 * source, and the refusal of a NUL byte in either path.
 */
#include "ds-flatfs/os-rename/rename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vune::osrename {
namespace {

class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/os-rename-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& path) {
    // lstat looks at the entry itself, so a dangling symbolic link would count as present.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string dir_;
};

TEST_F(RenameTest, MovesAndReplacesExistingTarget) {
  Write(dir_ + "/src", "new content");
  Write(dir_ + "/dst", "old");
  ASSERT_FALSE(Rename(dir_ + "/src", dir_ + "/dst"));
  EXPECT_EQ(Read(dir_ + "/dst"), "new content");
  EXPECT_FALSE(Exists(dir_ + "/src"));

  Write(dir_ + "/a", "x");
  ASSERT_FALSE(Rename(dir_ + "/a", dir_ + "/fresh"));
  EXPECT_EQ(Read(dir_ + "/fresh"), "x");
}

TEST_F(RenameTest, ReportsTheSystemError) {
  Error err = Rename(dir_ + "/missing", dir_ + "/dst");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.SysErrno(), ENOENT);
  EXPECT_EQ(err.message(), "rename " + dir_ + "/missing " + dir_ + "/dst: no such file or directory");
}

TEST_F(RenameTest, RefusesPathsHoldingNul) {
  // "<dir>/a\0b" would reach the system as "<dir>/a" and move that file.
  Write(dir_ + "/a", "keep");
  std::string with_nul = dir_ + "/a";
  // push_back keeps the NUL; appending a literal that starts with one would stop there and add
  // nothing.
  with_nul.push_back('\0');
  with_nul += "b";
  Error err = Rename(with_nul, dir_ + "/dst");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.SysErrno(), EINVAL);
  Write(dir_ + "/c", "c");
  err = Rename(dir_ + "/c", with_nul);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.SysErrno(), EINVAL);
  EXPECT_EQ(Read(dir_ + "/a"), "keep");
  EXPECT_EQ(Read(dir_ + "/c"), "c");
}

}  // namespace
}  // namespace vune::osrename
