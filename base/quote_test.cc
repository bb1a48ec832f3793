#include "base/quote.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vune
