/*
 * Checks the wire layer against hand-written byte strings. Writers are compared byte for byte and
 * their output is read back. The reader is tested both on what it accepts, including where the
 * cursor stops, and on input that is cut short, overlong or of an illegal wire type. Readers only
 * view their input, so each test keeps the string in a named variable or a table for as long as
 * the Reader is used.
 */
#include "protowire/protowire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vune::protowire {
namespace {

// Takes ints because values from 0x80 up would be rejected as narrowing in a list of signed char.
// Adding byte by byte also keeps 0x00 bytes, at which a C string would end.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The values sit on both sides of a change in length: 127 fits 7 bits and 128 does not, and 2^63-1
// fills nine bytes exactly while 2^63 needs a tenth.
TEST(Varint, SizeAndWriteAtGroupBoundaries) {
  struct Case {
    uint64_t v;
    std::string wire;
  } cases[] = {
      {0, B({0x00})},
      {127, B({0x7f})},
      {128, B({0x80, 0x01})},
      {300, B({0xac, 0x02})},
      {16383, B({0xff, 0x7f})},
      {16384, B({0x80, 0x80, 0x01})},
      {(1ull << 63) - 1, B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
      {1ull << 63, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {~0ull, B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VarintSize(c.v), c.wire.size()) << c.v;
    std::string out;
    AppendVarint(&out, c.v);
    EXPECT_EQ(out, c.wire) << c.v;
    // No case is longer than ten bytes, so both rules must give the same result.
    for (VarintRule rule : {VarintRule::kUnbounded, VarintRule::kTenBytes}) {
      Reader r(c.wire, rule);
      // Starts at 1 so that the case v = 0 shows the value is really written.
      uint64_t got = 1;
      ASSERT_FALSE(r.ReadVarint(&got)) << c.v;
      EXPECT_EQ(got, c.v);
      EXPECT_TRUE(r.AtEnd());
    }
  }
}

TEST(Varint, LongFormsAndTruncation) {
  // Twelve bytes: unbounded keeps the low 64 bits, ten-byte rule overflows.
  std::string twelve(11, '\xff');
  twelve.push_back(0x01);
  {
    Reader r(twelve, VarintRule::kUnbounded);
    uint64_t v = 0;
    ASSERT_FALSE(r.ReadVarint(&v));
    // Nine bytes supply 63 bits and the tenth supplies the last one. The eleventh and twelfth, at
    // shifts 70 and 77, are consumed but add nothing.
    EXPECT_EQ(v, ~0ull);
    EXPECT_EQ(r.pos(), 12u);
  }
  {
    Reader r(twelve, VarintRule::kTenBytes);
    uint64_t v = 0;
    EXPECT_TRUE(r.ReadVarint(&v) == ErrIntOverflow());
  }
  // A non-shortest zero.
  {
    // Held in a variable because Reader's constructor for temporary strings is deleted.
    const std::string in_r = B({0x80, 0x80, 0x00});
    Reader r(in_r, VarintRule::kTenBytes);
    uint64_t v = 7;
    ASSERT_FALSE(r.ReadVarint(&v));
    EXPECT_EQ(v, 0u);
  }
  // Empty input, and inputs whose last byte still has its continuation bit set: in each case
  // another byte is owed when the data ends.
  for (const std::string& in : {std::string(), B({0x80}), B({0xff, 0xff})}) {
    Reader r(in, VarintRule::kUnbounded);
    uint64_t v;
    EXPECT_TRUE(r.ReadVarint(&v) == ErrUnexpectedEOF());
  }
}

TEST(Reader, LengthDelimitedBounds) {
  std::string_view got;
  {
    const std::string in_r = B({0x03, 'a', 'b', 'c', 'd'});
    Reader r(in_r, VarintRule::kUnbounded);
    ASSERT_FALSE(r.ReadLengthDelimited(&got));
    EXPECT_EQ(got, "abc");
    // One length byte plus three payload bytes; the 'd' stays unread.
    EXPECT_EQ(r.pos(), 4u);
  }
  {
    const std::string in_r = B({0x00});
    Reader r(in_r, VarintRule::kUnbounded);
    ASSERT_FALSE(r.ReadLengthDelimited(&got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(r.AtEnd());
  }
  // The third entry is positive as a signed number, so the sign test lets it through and the
  // comparison with the remaining bytes has to reject it. Adding it to the position, 9, would
  // exceed the signed 64-bit range.
  const std::vector<std::string> bad = {
      B({0x05, 0x01}),  // one byte of five
      B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00}),  // -1
      B({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00}),        // 2^63-2: no wrap
      B({0x80}),                                                              // length truncated
  };
  for (const std::string& in : bad) {
    Reader r(in, VarintRule::kUnbounded);
    EXPECT_TRUE(r.ReadLengthDelimited(&got) == ErrUnexpectedEOF());
  }
  uint32_t v;
  // Six bytes: the first read takes four, and the second must fail on the two that remain.
  const std::string in_r4 = B({0x78, 0x56, 0x34, 0x12, 0x01, 0x02});
  Reader r4(in_r4, VarintRule::kTenBytes);
  ASSERT_FALSE(r4.ReadFixed32(&v));
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_TRUE(r4.ReadFixed32(&v) == ErrUnexpectedEOF());
}

// The low three bits of a key are its wire type, so 0x18 to 0x1f are field 3 with types 0 to 7.
// The trailing 0x7e has type 6, so a skip that ran on into it as a key would fail. In the group
// cases 0x2b opens field 5 and 0x24 ends field 4.
TEST(Reader, SkipFieldByWireType) {
  struct Case {
    std::string in;  // field followed by one trailing byte 0x7e that must stay
    size_t skipped;  // bytes skipped; 0 when the skip must fail
    std::string error;
  } cases[] = {
      {B({0x18, 0x96, 0x01, 0x7e}), 3, ""},                            // varint
      {B({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x7e}), 9, ""},                // fixed64
      {B({0x1a, 0x02, 'h', 'i', 0x7e}), 4, ""},                        // bytes
      {B({0x1d, 1, 2, 3, 4, 0x7e}), 5, ""},                            // fixed32
      {B({0x1c, 0x7e}), 1, ""},                                        // end-group key alone
      {B({0x1b, 0x08, 0x01, 0x1c, 0x7e}), 4, ""},                      // group 3
      {B({0x1b, 0x2b, 0x2c, 0x1c, 0x7e}), 4, ""},                      // nested group
      {B({0x1b, 0x08, 0x01, 0x24, 0x7e}), 4, ""},                      // end of another number closes
      {B({0x1b, 0x0a, 0x01, 0x1c, 0x1c, 0x7e}), 5, ""},                // end key inside a bytes payload
      {B({0x1e, 0x7e}), 0, "proto: illegal wireType 6"},
      {B({0x1f, 0x7e}), 0, "proto: illegal wireType 7"},
      {B({0x1b, 0x0f, 0x1c}), 0, "proto: illegal wireType 7"},         // inside a group
      {B({0x19, 1, 2, 3}), 0, "unexpected EOF"},
      {B({0x1d, 1, 2, 3}), 0, "unexpected EOF"},
      {B({0x1a, 0x05, 'h'}), 0, "unexpected EOF"},
      {B({0x1a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), 0, "unexpected EOF"},
      {B({0x18, 0x80}), 0, "unexpected EOF"},
      {B({0x1b, 0x08, 0x01}), 0, "unexpected EOF"},                    // group never closed
      {B({0x1b, 0x2b, 0x1c}), 0, "unexpected EOF"},                    // inner closed only
  };
  for (const Case& c : cases) {
    Reader r(c.in, VarintRule::kUnbounded);
    std::string_view skipped;
    Error e = r.SkipField(0, &skipped);
    // Zero can mark failure because a successful skip covers at least the key byte.
    if (c.skipped == 0) {
      EXPECT_EQ(e.message(), c.error) << testing::PrintToString(c.in);
      continue;
    }
    ASSERT_FALSE(e) << e.message() << " " << testing::PrintToString(c.in);
    EXPECT_EQ(skipped, std::string_view(c.in).substr(0, c.skipped));
    EXPECT_EQ(r.pos(), c.skipped);
  }
}

TEST(Reader, SkipDeepGroupsWithoutRecursion) {
  // A million open groups, far more than a call per level could be expected to survive on an
  // ordinary stack.
  const size_t depth = 1'000'000;
  std::string in(depth, '\x0b');  // field 1, start group
  in.append(depth, '\x0c');       // field 1, end group
  Reader r(in, VarintRule::kUnbounded);
  std::string_view skipped;
  ASSERT_FALSE(r.SkipField(0, &skipped));
  EXPECT_EQ(skipped.size(), in.size());
  // Removes the last end key, so one group is still open when the input ends. A new Reader is
  // needed because the first one views the old length.
  in.pop_back();
  Reader r2(in, VarintRule::kUnbounded);
  EXPECT_TRUE(r2.SkipField(0, &skipped) == ErrUnexpectedEOF());
}

TEST(Reader, SkipFromInsideAKeyRereadsFromThere) {
  // Key 0x9d 0x00 is field 3 / wire type 5 written in two bytes; a skip that
  // starts at its last byte sees key 0x00 (wire type 0) and then a varint.
  std::string in = B({0x9d, 0x00, 0x05, 0x7e});
  Reader r(in, VarintRule::kUnbounded);
  std::string_view skipped;
  ASSERT_FALSE(r.SkipField(1, &skipped));
  EXPECT_EQ(skipped, B({0x00, 0x05}));
  // The position counts from the start of the buffer: start 1 plus the two skipped bytes.
  EXPECT_EQ(r.pos(), 3u);
}

}  // namespace
}  // namespace vune::protowire
