/*
 * Checks hashing against known digests, path checks against real entries on disk, and the error
 * texts. Init runs once for the suite, while each test gets its own temporary directory, removed
 * afterwards.
 */
#include "vune-util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vune::util {
namespace {

class UtilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/vune-util-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(UtilTest, HashIsSha256Multihash) {
  multihash::Multihash mh = Hash("abc");
  // The prefix 1220 is two bytes; 0x20 is 32, so 64 hex digits of digest follow.
  EXPECT_EQ(mh.HexString(), "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hash("").B58String(), "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
}

TEST_F(UtilTest, FileExists) {
  EXPECT_FALSE(FileExists(dir_ + "/missing"));
  // A missing parent also gives ENOENT, hence false.
  EXPECT_FALSE(FileExists(dir_ + "/missing-dir/file"));
  EXPECT_TRUE(FileExists(dir_));
  // The temporary stream closes at the semicolon, so the file exists before the next check.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_TRUE(FileExists(dir_ + "/file"));
  // A dangling symbolic link is an entry of its own.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_TRUE(FileExists(dir_ + "/link"));
  // A path through a regular file fails with "not a directory": counts as existing.
  EXPECT_TRUE(FileExists(dir_ + "/file/inside"));
}

TEST_F(UtilTest, ErrorTexts) {
  EXPECT_EQ(ErrNotImplemented().message(), "Error: not implemented yet.");
  EXPECT_EQ(ErrTimeout().message(), "Error: Call timed out.");
  EXPECT_EQ(ErrSearchIncomplete().message(), "Error: Search Incomplete.");
  EXPECT_FALSE(Debug.load());
}

}  // namespace
}  // namespace vune::util
