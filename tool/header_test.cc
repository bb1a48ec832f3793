/*
 * Feeds hand-made byte strings to ReadSetHeader and checks whether each is accepted and what the
 * fields then hold. One test runs a table over the length prefix and the message behind it; the
 * other tells a field present with value 0 from an absent one, and checks that unknown bytes are
 * kept and that Reset clears a copy.
 */
#include "tool/header.h"

#include <gtest/gtest.h>

namespace vune::tool {
namespace {

// Builds the string byte by byte, so zero bytes are kept, where a string made from a plain literal
// would end at the first.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(ReadSetHeader, Framing) {
  struct Case {
    const char* what;
    std::string data;
    bool ok;
    uint32_t version, fanout, seed;
  };
  // In the pinner's row 0x0a announces ten bytes, 0x80 0x02 is fanout 256, and the seed follows
  // tag 0x1d lowest byte first.
  const Case cases[] = {
      {"empty data", "", false, 0, 0, 0},
      {"varint unfinished", B({0x80}), false, 0, 0, 0},
      {"varint of eleven bytes", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false, 0, 0, 0},
      {"tenth varint byte above 1", B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}), false, 0, 0, 0},
      {"2^64-1 is larger than what follows", B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), false, 0, 0, 0},
      // A directory node's data: the varint says 8 bytes follow, 1 does.
      {"unixfs directory data", B({0x08, 0x01}), false, 0, 0, 0},
      {"zero length: an empty header", B({0x00}), true, 0, 0, 0},
      {"non-minimal zero length", B({0x80, 0x00}), true, 0, 0, 0},
      {"pinner's header", B({0x0a, 0x08, 0x01, 0x10, 0x80, 0x02, 0x1d, 0x78, 0x56, 0x34, 0x12}), true, 1, 256, 0x12345678},
      {"length equal to the rest", B({0x02, 0x08, 0x02}), true, 2, 0, 0},
      {"bytes after the header ignored", B({0x02, 0x08, 0x01, 0xff, 0xff}), true, 1, 0, 0},
      {"one byte short", B({0x03, 0x08, 0x01}), false, 0, 0, 0},
      {"unknown field kept", B({0x04, 0x08, 0x01, 0x20, 0x05}), true, 1, 0, 0},
      {"version with the wrong wire type", B({0x02, 0x0d, 0x01}), false, 0, 0, 0},
      {"truncated seed", B({0x03, 0x1d, 0x01, 0x02}), false, 0, 0, 0},
      {"field number 0", B({0x02, 0x00, 0x01}), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Result<Set> h = ReadSetHeader(c.data);
    ASSERT_EQ(h.ok(), c.ok) << c.what;
    // A failed result holds no header to look at.
    if (!c.ok) continue;
    EXPECT_EQ(h->GetVersion(), c.version) << c.what;
    EXPECT_EQ(h->GetFanout(), c.fanout) << c.what;
    EXPECT_EQ(h->GetSeed(), c.seed) << c.what;
  }
}

TEST(ReadSetHeader, AbsentAndPresentFields) {
  // Six bytes follow the length: version 0, fanout 0, then field 4 with value 5, which Set does
  // not know.
  Result<Set> h = ReadSetHeader(B({0x06, 0x08, 0x00, 0x10, 0x00, 0x20, 0x05}));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->Version.has_value());  // present with value 0
  EXPECT_EQ(h->GetVersion(), 0u);
  EXPECT_FALSE(h->Seed.has_value());
  EXPECT_EQ(h->XXX_unrecognized, B({0x20, 0x05}));
  Set s = *h;
  s.Reset();
  EXPECT_FALSE(s.Version.has_value());
  EXPECT_FALSE(s.Fanout.has_value());
  EXPECT_TRUE(s.XXX_unrecognized.empty());
}

}  // namespace
}  // namespace vune::tool
