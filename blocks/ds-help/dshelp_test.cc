#include "blocks/ds-help/dshelp.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cid/cid.h"
#include "vune-util/util.h"

namespace vune::dshelp {
namespace {

class DsHelpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init();
    cid::Init();
    util::Init();
  }
};

TEST_F(DsHelpTest, KnownEncodings) {
  // RFC 4648 test vectors without padding.
  struct Case {
    std::string_view in;
    const char* key;
  } cases[] = {
      {"", "/"},           {"f", "/MY"},          {"fo", "/MZXQ"},
      {"foo", "/MZXW6"},   {"foob", "/MZXW6YQ"},  {"fooba", "/MZXW6YTB"},
      {"foobar", "/MZXW6YTBOI"},
      // Bytes with the high bit set, across two whole groups and a part.
      {std::string_view("\xff\xfe\xfd\xfc\xfb\xfa\x80\x01\x7f\x00\x10", 11), "/777P37H37KAAC7YACA"},
  };
  for (const auto& c : cases) {
    datastore::Key k = NewKeyFromBinary(c.in);
    EXPECT_EQ(k.String(), c.key) << c.in;
    auto back = BinaryFromDsKey(k);
    ASSERT_TRUE(back.ok()) << c.key;
    EXPECT_EQ(*back, c.in);
  }
  // An input longer than any identifier: 100 bytes, 160 characters.
  std::string in, key = "/";
  for (int i = 0; i < 20; ++i) {
    in += "fooba";
    key += "MZXW6YTB";
  }
  EXPECT_EQ(NewKeyFromBinary(in).String(), key);
}

TEST_F(DsHelpTest, VersionZeroIdentifierRoundTrips) {
  for (const char* data : {"", "a", "block data", "\xff\x00\x01"}) {
    cid::Cid c = cid::NewV0(util::Hash(data));
    datastore::Key k = NewKeyFromBinary(c.KeyString());
    ASSERT_EQ(k.String().size(), 56u);
    EXPECT_EQ(k.String().substr(0, 4), "/CIQ");
    EXPECT_GE(k.String()[4], 'A');
    EXPECT_LE(k.String()[4], 'P');
    auto back = BinaryFromDsKey(k);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.KeyString());
  }
}

TEST_F(DsHelpTest, DecodingRules) {
  std::string a49(49, 'A');
  std::string a54(54, 'A');
  struct Case {
    std::string text;  // after the slash
    size_t bytes;      // decoded length when no error
    const char* error;  // nullptr: no error
  } cases[] = {
      {"", 0, nullptr},
      {a49, 30, nullptr},  // a last group of 1 is dropped
      {a54, 30, nullptr},  // a last group of 6 is dropped
      {"AAA", 0, nullptr},
      {"AAAAAAAAAAA", 5, nullptr},  // 8 + 3
      {"AAAAAAAAAA", 6, nullptr},   // 8 + 2
      {"aAAA", 0, "illegal base32 data at input byte 0"},
      {"AAAAAAAAA=", 0, "illegal base32 data at input byte 9"},
      {"AB1", 0, "illegal base32 data at input byte 2"},
      {"AAAAAAAAa", 0, "illegal base32 data at input byte 8"},
  };
  for (const auto& c : cases) {
    auto r = BinaryFromDsKey(datastore::NewKey(c.text));
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.bytes) << c.text;
      EXPECT_EQ(*r, std::string(c.bytes, '\0'));
    }
  }
}

TEST_F(DsHelpTest, UnusedBitsOfTheLastCharacterAreDropped) {
  // "MY" and "MZ" differ only in bits past the one byte they carry.
  auto a = BinaryFromDsKey(datastore::NewKey("MY"));
  auto b = BinaryFromDsKey(datastore::NewKey("MZ"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, "f");
  EXPECT_EQ(*b, "f");
}

TEST_F(DsHelpTest, CarriageReturnsAndLineFeedsAreIgnored) {
  auto r = BinaryFromDsKey(datastore::NewKey("MZ\r\nXW\n6YTB"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "fooba");
  // Positions count the text without them.
  auto bad = BinaryFromDsKey(datastore::NewKey("\n\nMZa"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "illegal base32 data at input byte 2");
}

}  // namespace
}  // namespace vune::dshelp
