/*
 * Compares the whole protocol table, the varint encoder and the error value with literal
 * expectations. The table tests share a fixture that runs Init, because the codes are empty before
 * it.
 */
#include "multiaddr/multiaddr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vune::multiaddr {
namespace {

using std::string_literals::operator""s;

class MultiaddrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

TEST_F(MultiaddrTest, ProtocolTableInOrderWithVarintCodes) {
  // The two-byte codes put the low seven bits first: 444 is 3 * 128 + 60, so 60 with the top bit
  // set gives bc, then 03.
  const Protocol want[] = {
      {4, 32, "ip4", "\x04"s, false},         {6, 16, "tcp", "\x06"s, false},
      {17, 16, "udp", "\x11"s, false},        {33, 16, "dccp", "\x21"s, false},
      {41, 128, "ip6", "\x29"s, false},       {132, 16, "sctp", "\x84\x01"s, false},
      {444, 96, "onion", "\xbc\x03"s, false}, {301, 0, "utp", "\xad\x02"s, false},
      {302, 0, "udt", "\xae\x02"s, false},    {480, 0, "http", "\xe0\x03"s, false},
      {443, 0, "https", "\xbb\x03"s, false},  {421, -1, "vune", "\xa5\x03"s, false},
      {400, -1, "unix", "\x90\x03"s, true},
  };
  const std::vector<Protocol>& got = Protocols();
  // Stops the test on a size mismatch, as the loop below would otherwise index past want.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].Name);
    EXPECT_EQ(got[i].Code, want[i].Code);
    EXPECT_EQ(got[i].Size, want[i].Size);
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].VCode, want[i].VCode);
    EXPECT_EQ(got[i].Path, want[i].Path);
  }
}

TEST(CodeToVarintTest, SevenBitGroupsLowFirst) {
  // The s suffix keeps the zero byte of code 0, which a plain C string would drop. 2^63 needs nine
  // groups of zeros and a tenth byte of 1.
  struct Case {
    uint64_t code;
    std::string want;
  } cases[] = {
      {0, "\x00"s},
      {1, "\x01"s},
      {127, "\x7f"s},
      {128, "\x80\x01"s},
      {300, "\xac\x02"s},
      {16383, "\xff\x7f"s},
      {16384, "\x80\x80\x01"s},
      {uint64_t{1} << 63, "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeToVarint(c.code), c.want) << c.code;
}

TEST_F(MultiaddrTest, ErrorValueMadeOnce) {
  EXPECT_EQ(ErrProtocolNotFound().message(), "protocol not found in multiaddr");
  EXPECT_EQ(ErrProtocolNotFound(), ErrProtocolNotFound());
  // Equality goes by the error value's identity, so a new error with the same text differs.
  EXPECT_FALSE(ErrProtocolNotFound() == Error::New("protocol not found in multiaddr"));
}

}  // namespace
}  // namespace vune::multiaddr
