/*
 * Table-driven checks of the lexical path functions. Each row is plain text compared with plain
 * text, so no file or directory has to exist. A failing row prints its input and the loop goes on
 * to the next.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace vune {
namespace {

// For "a/b/../../.." the output shrinks from "a/b" to "a" to nothing, and the third ".." then has
// nothing to cut and is kept, giving "..".
TEST(CleanPathTest, SlashRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/b", "a/b"},
      {"a//b/./c/", "a/b/c"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"../a", "../a"},
      {"../../x/..", "../.."},
      {"../a/..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/..", "/a"},
      {"a/.../b", "a/.../b"},
      {"a/.b/..c", "a/.b/..c"},
      {"a\\b/c", "a\\b/c"},
      {"C:\\x/y", "C:\\x/y"},
  };
  for (const Case& tc : cases) EXPECT_EQ(CleanPath(tc.in), tc.out) << tc.in;
}

// A leading "/" in the second part does not restart at the root: "/r/" and "/x/../y" join as
// "/r///x/../y", which cleans to "/r/y".
TEST(JoinPathTest, BothVariants) {
  struct Case {
    const char* a;
    const char* b;
    const char* join;
    const char* or_empty;
  } cases[] = {
      {"/r", "config", "/r/config", "/r/config"},
      {"/r/", "/x/../y", "/r/y", "/r/y"},
      {"blocks/", "CIQAB", "blocks/CIQAB", "blocks/CIQAB"},
      {"", "a/", "a", "a"},
      {"a", "", "a", "a"},
      {"", "x", "x", "x"},
      {"a", "..", ".", "."},
      {"/", "..", "/", "/"},
      // The only input on which the two differ.
      {"", "", ".", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(JoinPath(tc.a, tc.b), tc.join) << tc.a << " + " << tc.b;
    EXPECT_EQ(JoinPathOrEmpty(tc.a, tc.b), tc.or_empty) << tc.a << " + " << tc.b;
  }
}

// Only the directory half is cleaned; the base is the raw text after the last slash, so "dir/" has
// an empty base.
TEST(DirAndBaseNameTest, SplitAtTheLastSlash) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/a/b/config", "/a/b", "config"}, {"a//b", "a", "b"},  {"/x", "/", "x"}, {"x", ".", "x"},
      {"a/./b/../c", "a", "c"},          {"dir/", "dir", ""}, {"", ".", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(DirName(tc.in), tc.dir) << tc.in;
    EXPECT_EQ(BaseName(tc.in), tc.base) << tc.in;
  }
}

}  // namespace
}  // namespace vune
