#include "key/key.h"

#include <gtest/gtest.h>

#include <string>

namespace vune::key {
namespace {

using std::string_literals::operator""s;

TEST(Key, TextForms) {
  const Key k("\x00\x3a"s);
  EXPECT_EQ(B58KeyEncode(k), "121");
  EXPECT_EQ(k.B58String(), "121");
  EXPECT_EQ(k.String(), "121");
  EXPECT_EQ(k.MarshalJSON(), "\"121\"");
  EXPECT_EQ(Key("a"), Key("a"));
  EXPECT_FALSE(Key("a") == Key("b"));
  auto log = k.Loggable();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(log.at("key")), "121");
}

TEST(Key, UnmarshalJSON) {
  Key k;
  ASSERT_TRUE(k.UnmarshalJSON("\"121\"").ok());
  EXPECT_EQ(k.bytes(), "\x00\x3a"s);

  // Not base58, more than two characters: error, key emptied.
  Error err = k.UnmarshalJSON("\"0ab\"");
  EXPECT_EQ(err.message(), "Key.UnmarshalJSON: invalid b58 string: [34 48 97 98 34]");
  EXPECT_EQ(k.bytes(), "");

  // Two characters or fewer: an empty key without an error.
  k = Key("x");
  EXPECT_TRUE(k.UnmarshalJSON("\"0a\"").ok());
  EXPECT_EQ(k.bytes(), "");
  k = Key("x");
  EXPECT_TRUE(k.UnmarshalJSON("\"\"").ok());
  EXPECT_EQ(k.bytes(), "");

  // The JSON reader's errors pass through; the key stays as it was.
  k = Key("x");
  for (std::string bad : {"", "\"121", "121", "[\"121\"]", "\"121\" x"}) {
    EXPECT_FALSE(k.UnmarshalJSON(bad).ok()) << bad;
    EXPECT_EQ(k.bytes(), "x") << bad;
  }

  // Round trip through JSON.
  const Key orig("\x12\x20hello"s);
  Key back;
  ASSERT_TRUE(back.UnmarshalJSON(orig.MarshalJSON()).ok());
  EXPECT_EQ(back, orig);
}

}  // namespace
}  // namespace vune::key
