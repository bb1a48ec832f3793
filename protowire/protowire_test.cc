/*
 * Checks the wire helpers against byte sequences written out by hand. The varint tests cover size,
 * writing and reading under the three VarintRule values; the Reader tests cover lengths,
 * fixed-width values and skipping; the Fields tests cover key handling, unknown fields and the
 * ReadFields loop. Error cases compare either with the shared error values or with the full
 * message text, so a change of wording in the coder shows up here.
 */
#include "protowire/protowire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vune::protowire {
namespace {

// Builds a string from byte values. Zero bytes are kept, which a plain C string literal passed to
// std::string would cut off.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The values sit on both sides of the points where one more 7-bit group is needed: 127 takes one
// byte and 128 two, 2^63 - 1 takes nine and 2^63 ten.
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
    for (VarintRule rule : {VarintRule::kUnbounded, VarintRule::kTenBytes}) {
      Reader r(c.wire, rule);
      // Starts at a value that is not in the table, so the case for 0 passes only if the reader
      // really writes its result.
      uint64_t got = 1;
      ASSERT_FALSE(r.ReadVarint(&got)) << c.v;
      EXPECT_EQ(got, c.v);
      EXPECT_TRUE(r.AtEnd());
    }
  }
}

// Reads forms that PutVarint does not produce: longer than ten bytes, padded with empty groups, or
// cut off.
TEST(Varint, LongFormsAndTruncation) {
  // Twelve bytes: unbounded keeps the low 64 bits, ten-byte rule overflows.
  std::string twelve(11, '\xff');
  twelve.push_back(0x01);
  {
    Reader r(twelve, VarintRule::kUnbounded);
    uint64_t v = 0;
    ASSERT_FALSE(r.ReadVarint(&v));
    EXPECT_EQ(v, ~0ull);
    // The two bytes past the tenth add nothing to the value but are still consumed.
    EXPECT_EQ(r.pos(), 12u);
  }
  {
    Reader r(twelve, VarintRule::kTenBytes);
    uint64_t v = 0;
    EXPECT_TRUE(r.ReadVarint(&v) == ErrIntOverflow());
  }
  // A non-shortest zero.
  {
    // Two continuation bytes with empty groups and a final 0x00 decode to 0; a padded form is
    // accepted as long as it stays within ten bytes.
    const std::string in_r = B({0x80, 0x80, 0x00});
    Reader r(in_r, VarintRule::kTenBytes);
    uint64_t v = 7;
    ASSERT_FALSE(r.ReadVarint(&v));
    EXPECT_EQ(v, 0u);
  }
  // The empty string fails the one-byte test in ReadVarint and falls through to ReadLongVarint,
  // which reports the end. The other two end while a continuation bit still promises another byte.
  for (const std::string& in : {std::string(), B({0x80}), B({0xff, 0xff})}) {
    Reader r(in, VarintRule::kUnbounded);
    uint64_t v;
    EXPECT_TRUE(r.ReadVarint(&v) == ErrUnexpectedEOF());
  }
}

// A length may reach exactly to the end of the input but not past it.
TEST(Reader, LengthDelimitedBounds) {
  std::string_view got;
  {
    const std::string in_r = B({0x03, 'a', 'b', 'c', 'd'});
    Reader r(in_r, VarintRule::kUnbounded);
    ASSERT_FALSE(r.ReadLengthDelimited(&got));
    EXPECT_EQ(got, "abc");
    // One length byte and three payload bytes are consumed; the 'd' stays unread.
    EXPECT_EQ(r.pos(), 4u);
  }
  {
    const std::string in_r = B({0x00});
    Reader r(in_r, VarintRule::kUnbounded);
    ASSERT_FALSE(r.ReadLengthDelimited(&got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(r.AtEnd());
  }
  // The two huge lengths fail at different places: -1 is stopped by the sign test in
  // ReadLengthDelimited, while 2^63-2 is positive and is stopped in Advance, where it is compared
  // with the single byte that remains.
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
  // The first read takes four of the six bytes, lowest first. The second finds two bytes left and
  // must fail.
  const std::string in_r4 = B({0x78, 0x56, 0x34, 0x12, 0x01, 0x02});
  Reader r4(in_r4, VarintRule::kTenBytes);
  ASSERT_FALSE(r4.ReadFixed32(&v));
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_TRUE(r4.ReadFixed32(&v) == ErrUnexpectedEOF());
}

// Each first byte is a key: 0x18 is field 3 with wire type 0, since 3 << 3 | 0 = 24, and 0x19 to
// 0x1f are the same field with wire types 1 to 7. The groups add 0x2b and 0x2c, the start and end
// keys of field 5.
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
    // Zero can mark a failure because a successful skip consumes at least the key's own byte.
    if (c.skipped == 0) {
      EXPECT_EQ(e.message(), c.error) << testing::PrintToString(c.in);
      continue;
    }
    ASSERT_FALSE(e) << e.message() << " " << testing::PrintToString(c.in);
    EXPECT_EQ(skipped, std::string_view(c.in).substr(0, c.skipped));
    // Together with the comparison above this shows that the trailing 0x7e is neither part of the
    // view nor passed over.
    EXPECT_EQ(r.pos(), c.skipped);
  }
}

// A million nested groups would need a million stack frames in a recursive skip; here they only
// raise and lower a counter.
TEST(Reader, SkipDeepGroupsWithoutRecursion) {
  const size_t depth = 1'000'000;
  std::string in(depth, '\x0b');  // field 1, start group
  in.append(depth, '\x0c');       // field 1, end group
  Reader r(in, VarintRule::kUnbounded);
  std::string_view skipped;
  ASSERT_FALSE(r.SkipField(0, &skipped));
  EXPECT_EQ(skipped.size(), in.size());
  // With one end key gone the depth is still 1 when the input runs out, so the next key read
  // reports the EOF.
  in.pop_back();
  Reader r2(in, VarintRule::kUnbounded);
  EXPECT_TRUE(r2.SkipField(0, &skipped) == ErrUnexpectedEOF());
}

// Shows that SkipField trusts its start argument and not the key boundary an earlier read found.
TEST(Reader, SkipFromInsideAKeyRereadsFromThere) {
  // Key 0x9d 0x00 is field 3 / wire type 5 written in two bytes; a skip that
  // starts at its last byte sees key 0x00 (wire type 0) and then a varint.
  std::string in = B({0x9d, 0x00, 0x05, 0x7e});
  Reader r(in, VarintRule::kUnbounded);
  std::string_view skipped;
  ASSERT_FALSE(r.SkipField(1, &skipped));
  EXPECT_EQ(skipped, B({0x00, 0x05}));
  // Key 0x00 at offset 1 and value 0x05 at offset 2 are consumed, which leaves the position at 3.
  EXPECT_EQ(r.pos(), 3u);
}

// Nine bytes carry 63 bits, so the tenth may add just bit 63: 0x00 and 0x01 pass, while 0x02 would
// be bit 64. The last case sets the continuation bit in the tenth byte and must fail there too.
TEST(Varint, Uint64RuleAllowsOnlyBit63InTheTenthByte) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t v;
  } cases[] = {
      {B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), true, ~0ull},
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true, 0},  // long zero
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), false, 0},
      {B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), false, 0},
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}), false, 0},
  };
  for (const Case& c : cases) {
    Reader r(c.in, VarintRule::kUint64);
    // Not zero, so the long form of zero has to overwrite it.
    uint64_t v = 7;
    Error e = r.ReadVarint(&v);
    EXPECT_EQ(!e, c.ok) << testing::PrintToString(c.in);
    if (c.ok) {
      EXPECT_EQ(v, c.v);
    } else {
      EXPECT_TRUE(e == ErrIntOverflow()) << e.message();
    }
    // The ten-byte rule takes every one of these but the eleven-byte form.
    Reader ten(c.in, VarintRule::kTenBytes);
    // Under kTenBytes excess bits are dropped and not refused, so the length alone decides the
    // outcome.
    EXPECT_EQ(!ten.ReadVarint(&v), c.in.size() == 10) << testing::PrintToString(c.in);
  }
  // Running out of input is still reported as EOF under the strict rule; the overflow error is
  // kept for values that are too long or too large.
  const std::string truncated = B({0xff, 0xff});
  Reader cut(truncated, VarintRule::kUint64);
  uint64_t v;
  EXPECT_TRUE(cut.ReadVarint(&v) == ErrUnexpectedEOF());
}

// The keys are field number << 3 | wire type: 0x0a is field 1 as bytes, 0x18 field 3 as a varint,
// 0x1d field 3 as a fixed32.
TEST(Fields, PutFieldsWithOneByteKeys) {
  char buf[32];
  char* end = PutBytesField(buf, 0x0a, "abc");
  EXPECT_EQ(std::string(buf, end), B({0x0a, 0x03, 'a', 'b', 'c'}));
  EXPECT_EQ(BytesFieldSize(3), 5u);
  // A length of 200 needs two varint bytes, so the field takes 1 + 2 + 200.
  EXPECT_EQ(BytesFieldSize(200), 203u);
  end = PutVarintField(buf, 0x18, 300);
  EXPECT_EQ(std::string(buf, end), B({0x18, 0xac, 0x02}));
  end = PutFixed32Field(buf, 0x1d, 0x12345678);
  EXPECT_EQ(std::string(buf, end), B({0x1d, 0x78, 0x56, 0x34, 0x12}));
  // An empty payload writes nothing and returns dst unchanged.
  end = PutBytes(buf, "");
  EXPECT_EQ(end, buf);
}

TEST(Fields, KnownFieldsCheckTheirWireType) {
  // Field 1 with each wire type, read as each kind of known field.
  const std::string in = B({0x08, 0x05, 0x0a, 0x01, 'x', 0x0d, 1, 2, 3, 4});
  Reader r(in, VarintRule::kTenBytes);
  Key key;
  uint64_t v;
  std::string_view b;
  uint32_t f;
  ASSERT_FALSE(r.ReadKey(&key));
  EXPECT_EQ(key.start, 0u);
  EXPECT_EQ(key.number(), 1u);
  EXPECT_EQ(key.wire_type(), kVarint);
  // A mismatch is reported before any payload byte is read. The right method can therefore still
  // read the value with the same key afterwards, and this test relies on that for each of its
  // three fields.
  EXPECT_EQ(r.ReadBytesField(key, "A", &b).message(), "proto: wrong wireType = 0 for field A");
  EXPECT_EQ(r.ReadFixed32Field(key, "A", &f).message(), "proto: wrong wireType = 0 for field A");
  ASSERT_FALSE(r.ReadVarintField(key, "A", &v));
  EXPECT_EQ(v, 5u);
  ASSERT_FALSE(r.ReadKey(&key));
  // The first field took two bytes, a key and a value, so the second key begins at offset 2.
  EXPECT_EQ(key.start, 2u);
  EXPECT_EQ(r.ReadVarintField(key, "B", &v).message(), "proto: wrong wireType = 2 for field B");
  ASSERT_FALSE(r.ReadBytesField(key, "B", &b));
  EXPECT_EQ(b, "x");
  ASSERT_FALSE(r.ReadKey(&key));
  EXPECT_EQ(r.ReadVarintField(key, "C", &v).message(), "proto: wrong wireType = 5 for field C");
  ASSERT_FALSE(r.ReadFixed32Field(key, "C", &f));
  EXPECT_EQ(f, 0x04030201u);
  EXPECT_TRUE(r.AtEnd());
}

// The kept cases use field 4: 0x20 varint, 0x22 bytes, 0x23 and 0x24 group start and end. The key
// 0xa0 0x80 0x00 also means 0x20, padded to three bytes, and must not be shortened when it is
// kept.
TEST(Fields, UnknownFieldsOfAStrictMessage) {
  struct Case {
    std::string in;
    std::string error;  // empty: the field is kept whole
  } cases[] = {
      {B({0x20, 0x05}), ""},
      {B({0x22, 0x01, 0x09}), ""},
      {B({0x23, 0x08, 0x01, 0x24}), ""},  // a group
      {B({0xa0, 0x80, 0x00, 0x05}), ""},  // a key written long is kept as written
      {B({0x00, 0x05}), "proto: M: illegal tag 0 (wire type 0)"},
      {B({0x02, 0x00}), "proto: M: illegal tag 0 (wire type 2)"},
      {B({0x24}), "proto: M: wiretype end group for non-group"},
      {B({0x26}), "proto: illegal wireType 6"},
      {B({0x22, 0x05}), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Reader r(c.in, VarintRule::kTenBytes);
    Key key;
    ASSERT_FALSE(r.ReadKey(&key));
    // Content already there must survive, as the kept bytes are appended to it.
    std::string unknown = "u";
    Error e = r.KeepUnknownField(key, "M", &unknown);
    // For the kept cases both sides are empty, so this also checks that no error came back.
    EXPECT_EQ(e.message(), c.error) << testing::PrintToString(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(unknown, "u" + c.in);
      EXPECT_TRUE(r.AtEnd());
    }
  }
}

// The keys 0x08, 0x10 and 0x18 are fields 1, 2 and 3. The callback fails at field 2, so field 3
// must not reach it.
TEST(Fields, ReadFieldsStopsAtTheFirstError) {
  const std::string in = B({0x08, 0x01, 0x10, 0x02, 0x18, 0x03});
  std::vector<uint64_t> numbers;
  Reader r(in, VarintRule::kUnbounded);
  Error e = r.ReadFields([&](const Key& key) {
    numbers.push_back(key.number());
    uint64_t v;
    // The number is recorded before this return, which is why 2 appears in the expected list.
    if (key.number() == 2) return Error::New("stop");
    return r.ReadVarint(&v);
  });
  EXPECT_EQ(e.message(), "stop");
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2}));

  // A key cut short ends the walk with its error; an empty input has no field.
  const std::string truncated = B({0x08, 0x01, 0x80});
  Reader cut(truncated, VarintRule::kUnbounded);
  numbers.clear();
  e = cut.ReadFields([&](const Key& key) {
    numbers.push_back(key.number());
    uint64_t v;
    return cut.ReadVarint(&v);
  });
  EXPECT_TRUE(e == ErrUnexpectedEOF());
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1}));
  Reader empty(std::string_view(), VarintRule::kUnbounded);
  // The callback returns an error if it is ever called, so the absence of an error shows that it
  // was not.
  EXPECT_FALSE(empty.ReadFields([](const Key&) { return Error::New("called"); }));
}

}  // namespace
}  // namespace vune::protowire
