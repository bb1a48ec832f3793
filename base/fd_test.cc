#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vune {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesOnceAndNeverTheNextOwnerOfTheNumber) {
  int number;
  {
    UniqueFd fd(OpenNull());
    number = fd.get();
    ASSERT_TRUE(fd.valid());
    EXPECT_FALSE(fd.Close("/dev/null"));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.get(), -1);
    EXPECT_FALSE(IsOpen(number));
    // The system hands the lowest free number out again; the first owner's
    // destructor must leave it alone.
    int again = OpenNull();
    ASSERT_EQ(again, number);
    EXPECT_FALSE(fd.Close("/dev/null"));  // closing an empty owner does nothing
  }
  EXPECT_TRUE(IsOpen(number));
  ::close(number);

  {
    UniqueFd fd(OpenNull());
    number = fd.get();
  }
  EXPECT_FALSE(IsOpen(number));

  UniqueFd none(-5);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
}

TEST(UniqueFdTest, MoveReleaseAndReset) {
  UniqueFd a(OpenNull());
  const int first = a.get();
  UniqueFd b(std::move(a));
  EXPECT_EQ(a.get(), -1);  // NOLINT: the moved-from state is part of the contract
  EXPECT_EQ(b.get(), first);

  // Move assignment closes what the target held.
  UniqueFd c(OpenNull());
  const int second = c.get();
  c = std::move(b);
  EXPECT_EQ(c.get(), first);
  EXPECT_FALSE(IsOpen(second));
  EXPECT_TRUE(IsOpen(first));

  // release gives the descriptor away: it stays open after the owner is gone.
  int released;
  {
    UniqueFd d(std::move(c));
    released = d.release();
    EXPECT_FALSE(d);
  }
  EXPECT_EQ(released, first);
  EXPECT_TRUE(IsOpen(released));

  // reset closes the old descriptor and takes the new one.
  UniqueFd e(released);
  const int third = OpenNull();
  e.reset(third);
  EXPECT_FALSE(IsOpen(released));
  EXPECT_EQ(e.get(), third);
  e.reset();
  EXPECT_FALSE(IsOpen(third));
  EXPECT_FALSE(e);
}

TEST(UniqueFdTest, CloseReportsTheSystemError) {
  int raw = OpenNull();
  UniqueFd fd(raw);
  ::close(raw);  // closed behind the owner's back
  Error err = fd.Close("/some/file");
  EXPECT_EQ(err.SysErrno(), EBADF);
  EXPECT_EQ(err.message(), "close /some/file: bad file descriptor");
  EXPECT_FALSE(fd.valid());  // released all the same
}

TEST(RetryOnEintrTest, RepeatsOnlyWhileInterrupted) {
  // Interrupted twice, then a result.
  int calls = 0;
  ssize_t r = RetryOnEintr([&]() -> ssize_t {
    if (++calls <= 2) {
      errno = EINTR;
      return -1;
    }
    return 7;
  });
  EXPECT_EQ(r, 7);
  EXPECT_EQ(calls, 3);

  // Interrupted once, then another failure: returned with its errno.
  calls = 0;
  int rc = RetryOnEintr([&] {
    errno = ++calls == 1 ? EINTR : EBADF;
    return -1;
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vune
