/*
 * Checks how a lock is taken, refused and released by planting lock files with chosen contents and
 * comparing exact error messages. The fixture gives a test an empty directory, and LockError turns
 * one locking attempt into a string, releasing the lock again if it was obtained. The prefix
 * "cannot acquire lock: " tells the two refusals apart: it is present when the file on disk
 * decided and absent when the table of this process did. Cases that need other privileges or a
 * resource limit run through helpers, so the test process keeps its own.
 */
#include "repo/fsrepo/lock/lock.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace vune::lock {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunInChild;
using test::RunUnprivileged;
using test::WriteFile;

// Whether this process has path open.
bool HasOpen(const std::string& path) {
  // The entries here are symbolic links from descriptor numbers to the paths they have open. The
  // error code overload gives an empty path for a link that cannot be read instead of throwing.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// The first id the system does not hand out, or 0 if the file cannot be read. ProcessExists treats
// this value and those above it as dead without calling kill.
int64_t PidMax() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int64_t v = 0;
  in >> v;
  return v;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "lock_test_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ + "/repo.lock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The message of a failed Lock of dir_.
  std::string LockError() {
    // An attempt that succeeds is undone at once, so "(locked)" means the lock was free and is
    // free again when this returns.
    Result<std::shared_ptr<Closer>> l = Lock(dir_);
    if (l.ok()) {
      (*l)->Close();
      return "(locked)";
    }
    return l.error().message();
  }

  std::string dir_;
  std::string file_;
};

TEST(OwnerRecordTest, Format) {
  EXPECT_EQ(OwnerRecord(4242), "{\"OwnerPID\":4242}\n");
  EXPECT_EQ(OwnerRecord(4242).size(), 18u);
  EXPECT_EQ(OwnerRecord(1), "{\"OwnerPID\":1}\n");
}

TEST_F(LockTest, HoldsTheFileUntilCloseAndRemovesItThen) {
  Result<std::shared_ptr<Closer>> l = Lock(dir_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(ReadFile(file_), OwnerRecord(::getpid()));
  EXPECT_TRUE(HasOpen(file_));
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(HasOpen(file_));
  EXPECT_FALSE((*l)->Close());  // later calls give the first result

  // Released, the lock can be taken again.
  EXPECT_EQ(LockError(), "(locked)");
}

TEST_F(LockTest, SecondLockInThisProcessFailsUnwrapped) {
  Result<std::shared_ptr<Closer>> l = LockFile(file_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  // Unwrapped, because LockFile consults the table before it calls LockAbs, whose errors get the
  // prefix.
  const std::string want = "file \"" + file_ + "\" already locked";
  EXPECT_EQ(LockError(), want);
  // There is no directory x, so the match with the held path comes from cleaning the path's text,
  // not from the file system.
  Result<std::shared_ptr<Closer>> again = LockFile(dir_ + "/./x/../repo.lock");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), want);

  // A relative path is made absolute first.
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  again = LockFile("repo.lock");
  // Restored before the assertions, since a failed ASSERT returns early and would leave the whole
  // process in a directory that TearDown removes.
  fs::current_path(old);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), want);
  EXPECT_FALSE((*l)->Close());
}

TEST_F(LockTest, ReplacesAStaleLockFile) {
  // A process that has ended.
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  // The child must be reaped: until then it is a zombie, for which kill(pid, 0) still succeeds,
  // and its lock file would not count as stale.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  // Only the first id gets as far as kill; the others fall outside 1 to the limit. The range check
  // has to precede the cast to pid_t: with a 32-bit pid_t, 9223372036854775807 would become -1,
  // which addresses all processes the caller may signal. The smallest 64-bit value is spelled as
  // text because its digits without the sign do not fit an int64_t literal.
  const std::string owners[] = {
      OwnerRecord(gone),
      OwnerRecord(PidMax()),
      OwnerRecord(PidMax() + 1000),
      OwnerRecord(-5),
      OwnerRecord(9223372036854775807),
      "{\"OwnerPID\":-9223372036854775808}",
  };
  for (const std::string& owner : owners) {
    WriteFile(file_, owner);
    Result<std::shared_ptr<Closer>> l = Lock(dir_);
    ASSERT_TRUE(l.ok()) << owner << ": " << l.error().message();
    EXPECT_EQ(ReadFile(file_), OwnerRecord(::getpid())) << owner;
    EXPECT_FALSE((*l)->Close());
  }
}

TEST_F(LockTest, ALiveOwnerBlocks) {
  const std::string want = "cannot acquire lock: file \"" + file_ + "\" already locked";
  // The table is empty here, so even the record with this process's own id is judged from the
  // file. The third record shows that the key's case and text after the object do not matter, the
  // fourth that a later null keeps the 1 already read.
  const std::string owners[] = {
      OwnerRecord(::getpid()),
      OwnerRecord(1),
      "{\"ownerpid\":" + std::to_string(::getpid()) + "} trailing text",
      "{\"Other\":\"x\",\"OwnerPID\":1,\"OwnerPID\":null}",
  };
  for (const std::string& owner : owners) {
    WriteFile(file_, owner);
    EXPECT_EQ(LockError(), want) << owner;
    // A refused attempt must leave the live owner's file untouched.
    EXPECT_EQ(ReadFile(file_), owner);
  }
  // An owner this process cannot signal still counts as alive.
  WriteFile(file_, OwnerRecord(1));
  EXPECT_TRUE(RunUnprivileged([&] { return LockError() == want; }));
}

TEST_F(LockTest, InvalidContentsBlockAndStay) {
  const std::string want =
      "cannot acquire lock: can't Lock file \"" + file_ + "\": has invalid contents";
  // An id of 0 means no owner, so a second member that sets 0 undoes the earlier 1. 1e3 is refused
  // because the parser reports an exponent as a float, although its value is whole.
  // 9223372036854775808 is one above the signed maximum and is refused in number_unsigned; the
  // 20-digit number exceeds even the unsigned range and arrives as a float.
  for (const char* contents :
       {"{}", "{\"OwnerPID\":0}", "{\"OwnerPID\":null}", "{\"OwnerPID\":\"12\"}",
        "{\"OwnerPID\":1.5}", "{\"OwnerPID\":1e3}", "{\"OwnerPID\":99999999999999999999}",
        "{\"OwnerPID\":9223372036854775808}", "{\"OwnerPID\":1,\"ownerPid\":0}", "[1]", "null",
        "garbage", "{\"OwnerPID\":"}) {
    WriteFile(file_, contents);
    EXPECT_EQ(LockError(), want) << contents;
    EXPECT_EQ(ReadFile(file_), contents);
  }
}

TEST_F(LockTest, CreationFailures) {
  // An empty lock file is not judged; the exclusive create fails on it.
  WriteFile(file_, "");
  EXPECT_EQ(LockError(), "cannot acquire lock: failed to create lock file " + file_ + " open " +
                             file_ + ": file exists");
  fs::remove(file_);

  // The directory does not exist.
  Result<std::shared_ptr<Closer>> l = Lock(dir_ + "/missing");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "cannot acquire lock: failed to create lock file " + dir_ +
                                     "/missing/repo.lock open " + dir_ +
                                     "/missing/repo.lock: no such file or directory");

  // A lock file that cannot be read is not judged either.
  ::chmod(dir_.c_str(), 0777);
  WriteFile(file_, OwnerRecord(1));
  ::chmod(file_.c_str(), 0600);
  // With the directory open to all, stat succeeds and shows a non-empty file, but mode 0600 makes
  // the open for reading fail. LockAbs then goes on to the exclusive create, which reports the
  // existing file.
  EXPECT_TRUE(RunUnprivileged([&] {
    return LockError() == "cannot acquire lock: failed to create lock file " + file_ + " open " +
                              file_ + ": file exists";
  }));
}

TEST_F(LockTest, AFailedOwnerWriteLeavesNoLockFile) {
  // Run in a child because the lowered hard limit and the ignored signal would otherwise affect
  // the tests that follow. Unless SIGXFSZ is ignored, the write would kill the process instead of
  // failing with EFBIG. Creating the empty file is still possible under a limit of 0, so the
  // failure falls on the owner record.
  EXPECT_TRUE(RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
    return LockError() ==
           "cannot acquire lock: cannot write owner pid: write " + file_ + ": file too large";
  }));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(LockError(), "(locked)");
}

TEST_F(LockTest, ReleaseReportsAFailedRemoval) {
  Result<std::shared_ptr<Closer>> l = Lock(dir_);
  ASSERT_TRUE(l.ok());
  // Removing the file behind the handle's back makes the unlink in Close fail while closing the
  // descriptor still works.
  fs::remove(file_);
  Error err = (*l)->Close();
  EXPECT_EQ(err.message(), "remove " + file_ + ": no such file or directory");
  EXPECT_EQ((*l)->Close(), err);  // the same error value again
  // The table entry is gone all the same.
  EXPECT_EQ(LockError(), "(locked)");
}

}  // namespace
}  // namespace vune::lock
