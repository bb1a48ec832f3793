/*
 * Checks the multihash functions against fixed digests, hand-built byte strings and seeded random
 * input. The fixture runs Init once, before its first test. The table tests fix the order of the
 * checks in Cast and the text of its errors, while the random test works out the expected verdict
 * by itself and compares it with the result. Sentinel errors are compared by identity; the
 * inconsistent-length error is examined through its payload.
 */
#include "multihash/multihash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vune::multihash {
namespace {

using std::string_literals::operator""s;

// Digests of "abc", computed with an independent tool.
constexpr char kSha1Abc[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kSha512Abc[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
    "454d4423643ce80e2a9ac94fa54ca49f";
// SHA3 stands for the 512-bit function, hence 128 hexadecimal digits in this constant and the
// next, which is the digest of empty input.
constexpr char kSha3Abc[] =
    "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39340"
    "57340b4cf408d5a56592f8274eec53f0";
constexpr char kSha3Empty[] =
    "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558"
    "f500199d95b6d3e301758586281dcd26";

class MultihashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

TEST_F(MultihashTest, CastChecksInOrder) {
  struct Case {
    // Filled from ""s literals so that NUL bytes survive; as a plain literal, "\x12\x00" would
    // arrive as one byte.
    std::string bytes;
    const Error* err;  // nullptr: success
  } cases[] = {
      {"", &ErrTooShort()},
      {"\x12\x00"s, &ErrTooShort()},
      {"\x11\x01\xff"s, nullptr},
      {"\x05\x01\x05"s, nullptr},  // application-specific code
      {"\x00\x01\x05"s, nullptr},
      {"\x0f\x01\x05"s, nullptr},
      {"\x99\x01\x05"s, &ErrUnknownCode()},
      {"\x10\x01\x05"s, &ErrUnknownCode()},
      {"\x12\x7f"s + std::string(127, 'x'), nullptr},
      {"\x12\x80"s + std::string(128, 'x'), &ErrTooLong()},
      {std::string(130, '\x12'), &ErrTooLong()},
  };
  // The rows around the upper limit: 0x7f with 127 digest bytes makes 129 in all and passes, while
  // 0x80 with 128 makes 130 and fails on size although its length byte is right. In the last row
  // the length byte is wrong as well (18 against 128), which shows that the size check wins.
  for (const auto& c : cases) {
    auto r = Cast(std::string_view(c.bytes));
    if (c.err == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->bytes(), c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.err) << r.error().message();
    }
    // The owning overload agrees.
    auto owned = Cast(std::string(c.bytes));
    // Only success or failure is compared here, not which error came back.
    EXPECT_EQ(owned.ok(), r.ok());
  }
}

TEST_F(MultihashTest, InconsistentLengthCarriesDecodedView) {
  struct Case {
    std::string bytes;
    std::string text;
    int64_t code;
    std::string name;
    int64_t length;
  } cases[] = {
      {"\x12\x20\xaa"s, "multihash length inconsistent: &{18 sha2-256 32 [170]}", 0x12, "sha2-256", 32},
      // The length check comes before the code check; no name, two blanks.
      {"\x99\x05\x01"s, "multihash length inconsistent: &{153  5 [1]}", 0x99, "", 5},
      {"\x11\x00\x00\x07"s, "multihash length inconsistent: &{17 sha1 0 [0 7]}", 0x11, "sha1", 0},
  };
  for (const auto& c : cases) {
    auto r = Cast(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    // The payload keeps apart what the text runs together, so a code without a name shows up as an
    // empty string.
    const auto* e = r.error().As<ErrInconsistentLen>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dm.Code, c.code);
    EXPECT_EQ(e->dm.Name, c.name);
    EXPECT_EQ(e->dm.Length, c.length);
    // Digest holds the bytes received, not the number announced: 11 00 00 07 keeps two bytes
    // although its length byte is 0.
    EXPECT_EQ(e->dm.Digest, c.bytes.substr(2));
  }
}

TEST_F(MultihashTest, SumDigests) {
  struct Case {
    int64_t code;
    std::string data;
    std::string hex_digest;
  } cases[] = {
      {SHA1, "abc", kSha1Abc},
      {SHA2_256, "abc", kSha256Abc},
      {SHA2_512, "abc", kSha512Abc},
      {SHA3, "abc", kSha3Abc},
      {SHA3, "", kSha3Empty},
  };
  for (const auto& c : cases) {
    // A length of -1 asks for the default, which for these four codes is the full digest, so
    // nothing is cut off before the comparison.
    auto r = Sum(c.data, c.code, -1);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Two digits stand for one byte: the 40 digits of the SHA1 row give n = 20 and a multihash of
    // 22 bytes.
    const size_t n = c.hex_digest.size() / 2;
    ASSERT_EQ(r->bytes().size(), 2 + n);
    EXPECT_EQ(static_cast<unsigned char>(r->bytes()[0]), c.code);
    EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(r->bytes()[1])), n);
    // The first four digits are the code and length bytes.
    EXPECT_EQ(r->HexString().substr(4), c.hex_digest);
    EXPECT_TRUE(Cast(r->bytes()).ok());
  }
}

TEST_F(MultihashTest, SumLengthsAndErrors) {
  auto truncated = Sum("abc", SHA2_256, 20);
  ASSERT_TRUE(truncated.ok());
  // Truncation keeps the leading bytes: length 20 is 0x14, and 20 bytes are 40 digits.
  EXPECT_EQ(truncated->HexString(), "1214" + std::string(kSha256Abc).substr(0, 40));

  auto zero = Sum("abc", SHA2_256, 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->bytes(), "\x12\x00"s);
  EXPECT_EQ(Cast(zero->bytes()).error(), ErrTooShort());

  // One more than the 32 bytes SHA-256 produces.
  EXPECT_FALSE(Sum("abc", SHA2_256, 33).ok());
  // These three codes pass the validity check and fail for want of a digest function; 0x99 and -5
  // are turned away earlier, with the code printed in decimal.
  EXPECT_EQ(Sum("abc", BLAKE2B, -1).error(), ErrSumNotSupported());
  EXPECT_EQ(Sum("abc", BLAKE2S, -1).error(), ErrSumNotSupported());
  EXPECT_EQ(Sum("abc", 0x05, -1).error(), ErrSumNotSupported());
  EXPECT_EQ(Sum("abc", 0x99, -1).error().message(), "invalid multihash code 153");
  EXPECT_EQ(Sum("abc", -5, -1).error().message(), "invalid multihash code -5");
}

TEST_F(MultihashTest, TextForms) {
  auto empty = Sum("", SHA2_256, -1);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->B58String(), "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
  EXPECT_EQ(empty->String(), empty->HexString());
  EXPECT_EQ(empty->HexString().substr(0, 4), "1220");

  // One byte 0xab plus 31 zeros makes the 32 that the length byte 0x20 announces.
  auto ab = Cast("\x12\x20\xab"s + std::string(31, '\0'));
  ASSERT_TRUE(ab.ok());
  EXPECT_EQ(ab->HexString().substr(0, 6), "1220ab");

  // Every 34-byte SHA2-256 multihash reads as 46 characters beginning "Qm".
  for (const std::string data : {"a", "b", "hello", "\xff\xff"}) {
    auto mh = Sum(data, SHA2_256, -1);
    ASSERT_TRUE(mh.ok());
    std::string text = mh->B58String();
    EXPECT_EQ(text.size(), 46u);
    EXPECT_EQ(text.substr(0, 2), "Qm");
    auto back = FromB58String(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *mh);
  }
}

TEST_F(MultihashTest, FromB58StringFailures) {
  EXPECT_EQ(FromB58String("").error(), ErrTooShort());
  // The final '0' is not in the base58 alphabet, and one such character makes the whole text
  // decode to nothing.
  EXPECT_EQ(FromB58String("QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR10").error(), ErrTooShort());
  EXPECT_FALSE(FromB58String("z").ok());  // one byte 0x39
}

// Seeded random inputs, most with a consistent length byte and a code near
// the valid ones: Cast never fails hard, decides by the checks in their order,
// and a multihash it accepts is the input itself and survives its base58 text.
TEST_F(MultihashTest, RandomInputsCastSafely) {
  std::mt19937_64 rng(0x6d68);
  // Values on both sides of the accepted ranges, such as 0x0f and 0x10 or 0x41 and 0x42, plus 0x80
  // and 0xff, which a signed char would turn negative.
  const int kCodes[] = {0x00, 0x05, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x40, 0x41, 0x42, 0x7f, 0x80, 0xff};
  for (int n = 0; n < 200000; ++n) {
    // One input in eight has 0 to 2 bytes, to reach the too-short case; the others have 0 to 135,
    // to fall on both sides of 129.
    std::string b(rng() % 8 == 0 ? rng() % 3 : rng() % 136, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    if (b.size() >= 2) {
      if (rng() % 4 != 0) b[0] = static_cast<char>(kCodes[rng() % std::size(kCodes)]);
      // Without this nearly every input would stop at the length check and the code check would
      // hardly run.
      if (rng() % 4 != 0) b[1] = static_cast<char>(b.size() - 2);
    }
    auto r = Cast(std::string_view(b));
    // The branches below restate the order of checks instead of calling Check; null at the end
    // means Cast must accept.
    const Error* want = nullptr;
    const auto code = b.size() > 0 ? static_cast<unsigned char>(b[0]) : 0;
    if (b.size() < 3) {
      want = &ErrTooShort();
    } else if (b.size() > 129) {
      want = &ErrTooLong();
    } else if (static_cast<unsigned char>(b[1]) != b.size() - 2) {
      ASSERT_FALSE(r.ok());
      const auto* e = r.error().As<ErrInconsistentLen>();
      ASSERT_NE(e, nullptr) << r.error().message();
      EXPECT_EQ(e->dm.Code, code);
      EXPECT_EQ(e->dm.Digest, b.substr(2));
      continue;
    } else if (code > 0x0f && Codes().count(code) == 0) {
      want = &ErrUnknownCode();
    }
    if (want != nullptr) {
      ASSERT_FALSE(r.ok());
      ASSERT_EQ(r.error(), *want) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->bytes(), b);
    // Inputs may start with code 0x00, so this also shows that leading zero bytes survive base58.
    auto back = FromB58String(r->B58String());
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_EQ(*back, *r);
  }
}

TEST_F(MultihashTest, Tables) {
  // Codes are written as numbers in this test, so a changed constant fails here instead of
  // changing the expectation with it.
  EXPECT_EQ(Codes().size(), 6u);
  EXPECT_EQ(Codes().at(0x14), "sha3");
  EXPECT_EQ(Names().at("blake2s"), 0x41);
  EXPECT_EQ(DefaultLengths().at(0x11), 20);
  EXPECT_EQ(DefaultLengths().at(0x40), 64);
  EXPECT_EQ(ErrTooShort().message(), "multihash too short. must be > 3 bytes");
  EXPECT_EQ(ErrTooLong().message(), "multihash too long. must be < 129 bytes");
}

}  // namespace
}  // namespace vune::multihash
