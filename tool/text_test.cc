#include "tool/text.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace vune::tool {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

TEST(Quoted, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain name.txt", R"("plain name.txt")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      // DEL is a control character outside the \x range.
      {"\x7f", R"("\u007f")"},
      // Letters, marks, numbers, punctuation and symbols beyond ASCII.
      {"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},  // combining acute accent (Mn)
      // Controls, separators and formats outside ASCII.
      {"\xc2\x85", R"("\u0085")"},             // NEL (Cc)
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space (Zs)
      {"\xc2\xad", R"("\u00ad")"},             // soft hyphen (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator (Zl)
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte-order mark (Cf)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"}, // language tag (Cf)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}, // noncharacter (Cn)
      {"\xee\x80\x80", R"("\ue000")"},         // private use (Co)
      // The replacement character itself is a symbol and stands as it is.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Bytes that are not valid UTF-8, each on its own.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},           // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong slash
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},   // overlong three-byte form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << "input of " << c.in.size() << " bytes";
}

TEST(Quoted, Appends) {
  std::string out = "x ";
  AppendQuoted(&out, "a");
  EXPECT_EQ(out, "x \"a\"");
}

class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static std::string At(const char* tz, time_t sec, long nsec) {
    setenv("TZ", tz, 1);
    tzset();
    std::string out;
    AppendLocalTime(&out, timespec{sec, nsec});
    return out;
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalTimeTest, FractionOffsetAndZone) {
  // 2009-02-13 23:31:30 UTC.
  const time_t t = 1234567890;
  EXPECT_EQ(At("UTC0", t, 0), "2009-02-13 23:31:30 +0000 UTC");
  EXPECT_EQ(At("UTC0", t, 500000000), "2009-02-13 23:31:30.5 +0000 UTC");
  EXPECT_EQ(At("UTC0", t, 120), "2009-02-13 23:31:30.00000012 +0000 UTC");
  EXPECT_EQ(At("UTC0", t, 999999999), "2009-02-13 23:31:30.999999999 +0000 UTC");
  EXPECT_EQ(At("UTC0", t, 1), "2009-02-13 23:31:30.000000001 +0000 UTC");
  // Negative offsets with minutes, and the day changing with the zone.
  EXPECT_EQ(At("NST3:30", t, 0), "2009-02-13 20:01:30 -0330 NST");
  EXPECT_EQ(At("IST-5:30", t, 0), "2009-02-14 05:01:30 +0530 IST");
  // The first day of the epoch, single-digit fields padded.
  EXPECT_EQ(At("UTC0", 0, 0), "1970-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace vune::tool
