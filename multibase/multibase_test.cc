#include "multibase/multibase.h"

#include <gtest/gtest.h>

#include <string>

namespace vune::multibase {
namespace {

using std::string_literals::operator""s;

TEST(Multibase, Encode) {
  Init();
  auto hex = Encode(Base16, "\x01\xab"s);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, "f01ab");
  EXPECT_EQ(*Encode(Base16, ""), "f");
  EXPECT_EQ(*Encode(Base58BTC, "\x00\x3a"s), "z121");
  EXPECT_EQ(Encode(0x62, "x").error(), ErrUnsupportedEncoding());
  EXPECT_EQ(Encode(0x62, "x").error().message(), "selected encoding not supported");
}

TEST(Multibase, Decode) {
  Init();
  auto d = Decode("z121");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->base, Base58BTC);
  EXPECT_EQ(d->data, "\x00\x3a"s);

  // Not base58 after the prefix: empty data, still no error.
  for (std::string text : {"z", "z0", "zIl"}) {
    auto bad = Decode(text);
    ASSERT_TRUE(bad.ok()) << text;
    EXPECT_EQ(bad->base, Base58BTC);
    EXPECT_EQ(bad->data, "");
  }
  // Hexadecimal is not decoded; neither is anything else.
  for (std::string text : {"", "f01ab", "Qm", "Z121"}) {
    EXPECT_EQ(Decode(text).error(), ErrUnsupportedEncoding()) << text;
  }
}

}  // namespace
}  // namespace vune::multibase
