#include "base/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vune {
namespace {

TEST(SplitTest, CutsAtEverySeparatorKeepingEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Pieces pieces;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a.b.c", {"a", "b", "c"}},
      {"a..b", {"a", "", "b"}},
      {".a.", {"", "a", ""}},
      {".", {"", ""}},
  };
  for (const Case& tc : cases) EXPECT_EQ(Split(tc.text, '.'), tc.pieces) << tc.text;
}

TEST(SplitTest, PiecesViewTheText) {
  const std::string text = "x/y";
  const std::vector<std::string_view> pieces = Split(text, '/');
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].data(), text.data() + 2);
}

}  // namespace
}  // namespace vune
