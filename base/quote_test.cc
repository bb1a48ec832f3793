#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vune {
namespace {

TEST(QuoteTest, EscapesQuotesControlsAndBadBytes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/r/repo.lock", R"("/r/repo.lock")"},
      {"C:\\Users\\x", R"("C:\\Users\\x")"},
      {"a\"b", R"("a\"b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\x85\xe2\x80\xa8", R"("\u0085\u2028")"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Quote(tc.in), tc.out) << tc.in;
}

// Each style on the same inputs: where the columns differ is what the style
// is for.
TEST(QuoteTest, EachStyleOnTheSameInputs) {
  struct Case {
    std::string in;
    std::string message, graphic, report;
  };
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"plain name.txt", R"("plain name.txt")", R"("plain name.txt")", R"("plain name.txt")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")", R"("\x00\x01\x1f")",
       R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")", R"("\x7f")", R"("\u007f")"},  // DEL
      // Letters, a mark, a symbol above U+FFFF: kept by every style.
      {"caf\xc3\xa9 e\xcc\x81 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 e\xcc\x81 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 e\xcc\x81 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 e\xcc\x81 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // The characters that messages escape by name.
      {"\xc2\x85", R"("\u0085")", R"("\u0085")", R"("\u0085")"},      // NEL (Cc)
      {"\xc2\xa0", R"("\u00a0")", R"("\u00a0")", R"("\u00a0")"},      // no-break space (Zs)
      {"\xc2\xad", R"("\u00ad")", R"("\u00ad")", R"("\u00ad")"},      // soft hyphen (Cf)
      {"\xe2\x80\xa9", R"("\u2029")", R"("\u2029")", R"("\u2029")"},  // paragraph separator
      {"\xef\xbb\xbf", R"("\ufeff")", R"("\ufeff")", R"("\ufeff")"},  // byte-order mark
      // Non-graphic characters outside that list: only messages keep them.
      {"\xe3\x80\x80", "\"\xe3\x80\x80\"", R"("\u3000")", R"("\u3000")"},  // ideographic space (Zs)
      {"\xe2\x80\x8b", "\"\xe2\x80\x8b\"", R"("\u200b")", R"("\u200b")"},  // zero width space (Cf)
      {"\xcd\xb8", "\"\xcd\xb8\"", R"("\u0378")", R"("\u0378")"},          // unassigned (Cn)
      {"\xee\x80\x80", "\"\xee\x80\x80\"", R"("\ue000")", R"("\ue000")"},  // private use (Co)
      {"\xf3\xa0\x80\x81", "\"\xf3\xa0\x80\x81\"", R"("\U000e0001")",
       R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", R"("\U0010ffff")",
       R"("\U0010ffff")"},  // noncharacter
      // Bytes that are not valid UTF-8, each on its own.
      {"\xff", R"("\xff")", R"("\xff")", R"("\xff")"},
      {"a\x80z", R"("a\x80z")", R"("a\x80z")", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")", R"("\xe2\x82")", R"("\xe2\x82")"},                  // truncated
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")", R"("\xc0\xaf")"},                  // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")", R"("\xe0\x80\xaf")", R"("\xe0\x80\xaf")"},  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")",
       R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) {
    const std::string what = "input of " + std::to_string(c.in.size()) + " bytes: " + c.message;
    EXPECT_EQ(Quote(c.in), c.message) << what;
    EXPECT_EQ(Quote(c.in, QuoteStyle::kGraphic), c.graphic) << what;
    EXPECT_EQ(Quote(c.in, QuoteStyle::kReport), c.report) << what;
    std::string out = "x ";
    AppendQuoted(&out, c.in, QuoteStyle::kReport);
    EXPECT_EQ(out, "x " + c.report) << what;
  }
}

}  // namespace
}  // namespace vune
