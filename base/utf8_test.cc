#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vune::utf8 {
namespace {

TEST(DecodeRuneTest, WellFormedSequencesAtEachBoundary) {
  struct Case {
    std::string in;
    char32_t rune;
  } cases[] = {
      {std::string(1, '\0'), 0},
      {"\x7f", 0x7f},
      {"\xc2\x80", 0x80},
      {"\xdf\xbf", 0x7ff},
      {"\xe0\xa0\x80", 0x800},
      {"\xed\x9f\xbf", 0xd7ff},
      {"\xee\x80\x80", 0xe000},
      {"\xef\xbf\xbf", 0xffff},
      {"\xf0\x90\x80\x80", 0x10000},
      {"\xf4\x8f\xbf\xbf", 0x10ffff},
  };
  for (const Case& c : cases) {
    char32_t r = 0xdead;
    EXPECT_EQ(DecodeRune(c.in, &r), c.in.size()) << static_cast<uint32_t>(c.rune);
    EXPECT_EQ(r, c.rune);
    // Only the front sequence is read: what follows does not matter.
    EXPECT_EQ(DecodeRune(c.in + "\xff", &r), c.in.size()) << static_cast<uint32_t>(c.rune);
  }
}

TEST(DecodeRuneTest, RejectsAnythingElseAndLeavesTheRune) {
  const std::string bad[] = {
      "",
      "\x80",
      "\xbf",  // stray continuation bytes
      "\xc0\x80",
      "\xc1\xbf",  // overlong two-byte forms
      "\xe0\x80\x80",
      "\xe0\x9f\xbf",  // overlong three-byte forms
      "\xf0\x80\x80\x80",
      "\xf0\x8f\xbf\xbf",  // overlong four-byte forms
      "\xed\xa0\x80",
      "\xed\xbf\xbf",  // surrogates U+D800 and U+DFFF
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xf7\xbf\xbf\xbf",  // above U+10FFFF
      "\xf8\x88\x80\x80\x80",
      "\xfe",
      "\xff",  // no such lead byte
      "\xc3",
      "\xe2\x82",
      "\xf0\x9f\x98",  // truncated
      "\xc3\x28",
      "\xe2\x28\xa1",
      "\xe2\x82\x28",
      "\xf0\x9f\x98\x28",  // bad continuation
      "\xc3\xc3\xa9",      // a lead byte where a continuation belongs
  };
  for (const std::string& in : bad) {
    char32_t r = 0xdead;
    EXPECT_EQ(DecodeRune(in, &r), 0u) << testing::PrintToString(in);
    EXPECT_EQ(r, char32_t{0xdead});
  }
}

}  // namespace
}  // namespace vune::utf8
