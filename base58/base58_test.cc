#include "base58/base58.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vune::base58 {
namespace {

using std::string_literals::operator""s;

// Straightforward digit-at-a-time conversion, independent of the limb
// arithmetic under test.
std::string ReferenceEncode(const std::string& data) {
  std::vector<int> digits;  // least significant first
  for (unsigned char b : data) {
    int carry = b;
    for (int& d : digits) {
      carry += d * 256;
      d = carry % 58;
      carry /= 58;
    }
    while (carry) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string out;
  for (char c : data) {
    if (c != 0) break;
    out += '1';
  }
  for (size_t i = digits.size(); i-- > 0;) out += BTCAlphabet[digits[i]];
  return out;
}

TEST(Base58, KnownValues) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"\x00"s, "1"},
      {"\x00\x00"s, "11"},
      {"\x00\x01"s, "12"},
      {"\x39", "z"},
      {"\x3a", "21"},
      {"\x00\x00\x3a"s, "1121"},
      {"Hello World!", "2NEpo7TZRRrLZSi2U"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base58, NonAlphabetTextDecodesToNothing) {
  for (std::string text : {"0", "Qm0a", "O", "I", "l", "ab c", "\xc3\xa9", "1\x80", "11 "}) {
    EXPECT_EQ(Decode(text), "") << text;
  }
}

TEST(Base58, RandomRoundTripsMatchReference) {
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    size_t len = rng() % 160;
    std::string data(len, '\0');
    size_t zeros = rng() % 4;
    for (size_t i = 0; i < len; ++i) data[i] = i < zeros ? 0 : static_cast<char>(rng());
    std::string text = Encode(data);
    ASSERT_EQ(text, ReferenceEncode(data));
    ASSERT_EQ(Decode(text), data);
  }
}

// Seeded random texts, mostly of alphabet characters (runs of leading 1s
// included) with an occasional stray byte: a text of the alphabet decodes to
// bytes that encode back to the very same text, any other text decodes to
// nothing.
TEST(Base58, RandomTextsDecodeSafely) {
  std::mt19937_64 rng(0xba5e58);
  for (int n = 0; n < 200000; ++n) {
    std::string text(rng() % 4 == 0 ? rng() % 5 : 0, '1');
    for (size_t len = rng() % 64; len > 0; --len) {
      text.push_back(rng() % 64 == 0 ? static_cast<char>(rng()) : BTCAlphabet[rng() % 58]);
    }
    const bool in_alphabet = text.find_first_not_of(BTCAlphabet) == std::string::npos;
    const std::string bytes = Decode(text);
    if (in_alphabet) {
      ASSERT_EQ(Encode(bytes), text);
    } else {
      ASSERT_EQ(bytes, "") << text;
    }
  }
}

TEST(Base58, OtherAlphabet) {
  // The flickr ordering: digits, lower case, then upper case.
  const std::string flickr = "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  EXPECT_EQ(EncodeAlphabet("\x00\x3a"s, flickr), "121");
  EXPECT_EQ(EncodeAlphabet("\x39", flickr), "Z");
  EXPECT_EQ(DecodeAlphabet("Z", flickr), "\x39");
  EXPECT_EQ(DecodeAlphabet("z", flickr), "\x21");
  EXPECT_EQ(DecodeAlphabet("0", flickr), "");
  EXPECT_EQ(EncodeAlphabet("abc", "short"), "");
}

}  // namespace
}  // namespace vune::base58
