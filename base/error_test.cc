/*
 * Checks that errors compare by identity and not by text, that formatted and system errors carry
 * the expected message and errno, and that a Result holds either a value or an error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/no_destructor.h"
#include "base/result.h"

namespace vune {
namespace {

VUNE_DEFINE_ERROR(ErrSentinel, "sentinel")

TEST(Error, IdentityNotText) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  Error a = Error::New("x");
  Error b = Error::New("x");
  EXPECT_TRUE(a);
  EXPECT_FALSE(a == b);  // same text, different errors
  Error c = a;
  EXPECT_TRUE(a == c);
  // Both calls must give the same object, or callers could not test for a sentinel with ==.
  EXPECT_TRUE(ErrSentinel() == ErrSentinel());
  EXPECT_EQ(ErrSentinel().message(), "sentinel");
}

TEST(Error, FormatAndSys) {
  EXPECT_EQ(Error::Format("invalid multihash code %d", -5).message(), "invalid multihash code -5");
  Error e = Error::Sys("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_EQ(e.SysErrno(), ENOENT);
  EXPECT_EQ(Error::New("plain").SysErrno(), 0);
  // 1001 characters overflow the 256-byte stack buffer, which forces the second formatting pass.
  std::string long_text(1000, 'a');
  EXPECT_EQ(StringPrintf("%s!", long_text.c_str()), long_text + "!");
}

TEST(Result, ValueOrError) {
  Result<int> r = 5;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> f = ErrSentinel();
  EXPECT_FALSE(f.ok());
  EXPECT_TRUE(f.error() == ErrSentinel());
}

}  // namespace
}  // namespace vune
