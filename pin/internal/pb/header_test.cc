/*
 * Tests the header coder in three ways: against bytes and texts written out in full, against
 * itself by encoding and decoding random records and inputs, and against the class generated from
 * header.proto. The fixture calls Init before each test. B builds inputs from byte values, and
 * Show turns a record into one line of text, so that a table row can hold either an expected
 * record or an error message. An Error converts to true on failure, so ASSERT_FALSE around
 * Unmarshal demands success.
 */
#include "pin/internal/pb/header.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pin/internal/pb/header.pb.h"
#include "protowire/protowire.h"

namespace vune::pin::pb {
namespace {

// Takes int because values from 0x80 up would not fit a signed char in a braced list. Zero bytes
// are kept.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Hex(std::string_view b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (char c : b) {
    // Without the cast, a byte from 0x80 up could be negative and index before the start of
    // digits.
    s.push_back(digits[static_cast<uint8_t>(c) >> 4]);
    s.push_back(digits[static_cast<uint8_t>(c) & 15]);
  }
  return s;
}

std::string Show(const SetFields& f) {
  // Keeps absent and zero apart, which the Get methods do not: an absent field prints as nil, a
  // present zero as 0.
  auto opt = [](const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : std::string("nil"); };
  return "v=" + opt(f.Version) + " f=" + opt(f.Fanout) + " s=" + opt(f.Seed) + " u=" + Hex(f.XXX_unrecognized);
}

class HeaderTest : public testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(HeaderTest, EncodesPresentFieldsInNumberOrderThenUnknownBytes) {
  Set h;
  // The fields are set in reverse to show that the output order does not follow. This seed makes
  // the little-endian bytes read 01 02 03 04; 256 becomes 80 02, seven zero bits with the
  // continuation bit and then 2 times 128.
  h.Seed = 0x04030201;
  h.Fanout = 256;
  h.Version = 1;
  const std::string want = B({0x08, 0x01, 0x10, 0x80, 0x02, 0x1d, 0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(h.Size(), 10u);
  EXPECT_EQ(*h.Marshal(), want);

  EXPECT_EQ(*Set().Marshal(), "");
  Set seed_only;
  // Present though zero, so it is written in five bytes, while the empty record above takes none.
  seed_only.Seed = 0;
  EXPECT_EQ(*seed_only.Marshal(), B({0x1d, 0, 0, 0, 0}));
  Set with_unknown = h;
  with_unknown.XXX_unrecognized = B({0x20, 0x07});
  EXPECT_EQ(*with_unknown.Marshal(), want + B({0x20, 0x07}));
  EXPECT_EQ(with_unknown.Size(), 12u);
}

TEST_F(HeaderTest, DecodeTable) {
  std::string v2_32_plus_1;
  // One more than 2^32, so only the low bit survives in 32 bits and the row expects v=1.
  protowire::AppendVarint(&v2_32_plus_1, (1ull << 32) + 1);
  struct Case {
    std::string in;
    std::string want;  // Show() or the error text
  } cases[] = {
      {B({0x08, 0x01, 0x10, 0x80, 0x02, 0x1d, 0x01, 0x02, 0x03, 0x04}),
       "v=1 f=256 s=67305985 u="},
      {B({0x1d, 0xff, 0xff, 0xff, 0xff, 0x10, 0x00, 0x08, 0x02}), "v=2 f=0 s=4294967295 u="},
      {"", "v=nil f=nil s=nil u="},
      {B({0x08, 0x01, 0x08, 0x03}), "v=3 f=nil s=nil u="},
      {B({0x08}) + v2_32_plus_1, "v=1 f=nil s=nil u="},
      {B({0x20, 0x07, 0x08, 0x01, 0x2a, 0x01, 0x41}), "v=1 f=nil s=nil u=20072a0141"},
      {B({0x0a, 0x00}), "proto: wrong wireType = 2 for field Version"},
      {B({0x15, 1, 2, 3, 4}), "proto: wrong wireType = 5 for field Fanout"},
      {B({0x18, 0x01}), "proto: wrong wireType = 0 for field Seed"},
      {B({0x1d, 0x01, 0x02}), "unexpected EOF"},
      {B({0x08}), "unexpected EOF"},
      {B({0x10, 0x80}), "unexpected EOF"},
      {B({0x22, 0x05, 0x01}), "unexpected EOF"},
      {B({0x00, 0x00}), "proto: Set: illegal tag 0 (wire type 0)"},
      {B({0x24}), "proto: Set: wiretype end group for non-group"},
      {B({0x27}), "proto: illegal wireType 7"},
      {B({0x08}) + std::string(10, '\xff') + B({0x01}), "proto: integer overflow"},
  };
  // In the rows above, 67305985 is 0x04030201. The bad keys split into number and wire type: 0x15
  // is field 2 with type 5, 0x24 is field 4 with type 4 (end group), and 0x27 is field 4 with type
  // 7.
  for (const Case& c : cases) {
    Set h;
    h.Version = 99;  // decoding starts from an empty record
    h.XXX_unrecognized = "old";
    Error e = h.Unmarshal(c.in);
    // Show runs only on success, since a failed decode leaves the record unspecified.
    EXPECT_EQ(e ? e.message() : Show(h), c.want) << testing::PrintToString(c.in);
  }
}

TEST_F(HeaderTest, UnknownFieldsAreWrittenBackAfterTheKnownOnes) {
  Set h;
  // Field 4 comes first in the input and seed before version; the output has version, seed, then
  // field 4.
  ASSERT_FALSE(h.Unmarshal(B({0x20, 0x07, 0x1d, 1, 2, 3, 4, 0x08, 0x01})));
  EXPECT_EQ(*h.Marshal(), B({0x08, 0x01, 0x1d, 1, 2, 3, 4, 0x20, 0x07}));
}

TEST_F(HeaderTest, RandomRecordsRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    Set h;
    // Present two times in three; the random shift spreads the values over all varint lengths from
    // one to five bytes.
    if (rng() % 3) h.Version = rng() >> (rng() % 32);
    if (rng() % 3) h.Fanout = rng() >> (rng() % 32);
    if (rng() % 3) h.Seed = rng();
    // 0x30 is the key of field 6 as a varint, and a value below 128 takes one byte, so the pair is
    // a complete field.
    if (rng() % 4 == 0) h.XXX_unrecognized = B({0x30, static_cast<int>(rng() % 128)});
    const std::string enc = *h.Marshal();
    EXPECT_EQ(enc.size(), h.Size());
    Set back;
    ASSERT_FALSE(back.Unmarshal(enc));
    EXPECT_EQ(Show(back), Show(h));
  }
}

// Seeded random inputs: the three fields with right and wrong wire types,
// unknown fields of every wire type (groups included), long varints,
// truncation, flipped bits and plain random bytes. Decoding never fails
// hard; a header it accepts encodes to exactly its Size, decodes from that
// to the same record, and encodes to the same bytes again.
TEST_F(HeaderTest, RandomInputsDecodeSafelyAndRoundTrip) {
  std::mt19937_64 rng(0x5e7);
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto varint = [](uint64_t v) {
    std::string s;
    protowire::AppendVarint(&s, v);
    return s;
  };
  auto value = [&]() -> std::string {
    switch (pick(4)) {
      case 0: return varint(pick(300));
      case 1: return varint(rng() >> pick(64));
      // Three bytes for a value below 128 that one byte could hold. Such input, like reordered or
      // repeated fields, is why the checks below compare new encodings with enc and never with in.
      case 2: return B({0x80 | static_cast<int>(pick(128)), 0x80, 0x00});  // written long
      default: return std::string(10, '\xff') + B({0x01});                  // eleven bytes
    }
  };
  int accepted = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    std::string in;
    if (pick(8) == 0) {
      in.resize(pick(24));
      for (char& c : in) c = static_cast<char>(rng());
    } else {
      for (uint64_t k = pick(6); k > 0; --k) {
        // 3 is listed twice to come up more often; 0 is an illegal number, and 2^35 shows whether
        // a number is cut to 32 bits.
        static const uint64_t kNumbers[] = {1, 2, 3, 3, 0, 4, 9, 1ull << 35};
        const uint64_t number = kNumbers[pick(std::size(kNumbers))];
        // Fields 1 to 3 start with their proper wire type; the next line replaces it one time in
        // sixteen with a random one, which may still be right.
        int wire = number == 3 ? 5 : number <= 2 ? 0 : static_cast<int>(pick(6));
        if (pick(16) == 0) wire = static_cast<int>(pick(8));
        in += varint(number << 3 | static_cast<uint64_t>(wire));
        switch (wire) {
          case 0: in += value(); break;
          case 1: in += std::string(8, static_cast<char>(rng())); break;
          case 2: {
            std::string p(pick(12), static_cast<char>(rng()));
            in += varint(p.size()) + p;
            break;
          }
          // A group holding field 1 with value 1. One time in four its end key carries number 5,
          // which is not in kNumbers and so never matches the start.
          case 3: in += B({0x08, 0x01}) + varint((pick(4) == 0 ? 5 : number) << 3 | 4); break;
          case 5: in += std::string(4, static_cast<char>(rng())); break;
          default: break;  // 4, 6, 7: the key alone
        }
      }
      // The new size is below the old, so at least one byte goes. The emptiness test also keeps
      // pick from taking a remainder by zero.
      if (!in.empty() && pick(10) == 0) in.resize(pick(in.size()));
      if (!in.empty() && pick(10) == 0) in[pick(in.size())] ^= static_cast<char>(1 << pick(8));
    }
    Set h;
    // A rejected input is a normal outcome; only accepted ones go through the round trip.
    if (h.Unmarshal(in)) continue;
    ++accepted;
    const std::string enc = *h.Marshal();
    ASSERT_EQ(enc.size(), h.Size());
    Set back;
    Error e = back.Unmarshal(enc);
    ASSERT_FALSE(e) << e.message() << " " << testing::PrintToString(in);
    ASSERT_EQ(Show(back), Show(h)) << testing::PrintToString(in);
    ASSERT_EQ(*back.Marshal(), enc);
  }
  // At least a fifth of the inputs must get this far, or the round-trip checks would prove little.
  EXPECT_GT(accepted, 40000);
}

TEST_F(HeaderTest, ResetAndText) {
  Set h;
  h.Version = 1;
  h.Fanout = 256;
  h.Seed = 305419896;
  EXPECT_EQ(h.String(), "version: 1 fanout: 256 seed: 305419896");
  h.XXX_unrecognized = B({0x20, 0x07});
  EXPECT_EQ(h.String(), "version: 1 fanout: 256 seed: 305419896 4: 7");
  h.XXX_unrecognized = B({0xff});  // no sequence of fields: shown whole
  // 0xff announces a further varint byte that never comes, so it cannot be parsed as a field. It
  // is printed under number 0, which no real field has, with the byte in octal.
  EXPECT_EQ(h.String(), "version: 1 fanout: 256 seed: 305419896 0: \"\\377\"");
  EXPECT_EQ(h.GetFanout(), 256u);
  h.Reset();
  EXPECT_EQ(Show(h), "v=nil f=nil s=nil u=");
  EXPECT_EQ(h.GetVersion(), 0u);
  EXPECT_EQ(h.GetSeed(), 0u);
  EXPECT_EQ(h.String(), "");
}

// The hand-written coder against the code the runtime generates from
// header.proto: the same bytes for every record, the same records from every
// input the runtime accepts, and the runtime's own text form.
TEST_F(HeaderTest, AgreesWithTheSchema) {
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    Set h;
    ::pin::pb::Set g;
    // The inner assignment yields the optional and the star its stored 32-bit value, so both
    // records get the same number from one draw.
    if (rng() % 3) g.set_version(*(h.Version = rng() >> (rng() % 32)));
    if (rng() % 3) g.set_fanout(*(h.Fanout = rng() >> (rng() % 32)));
    if (rng() % 3) g.set_seed(*(h.Seed = rng()));
    if (rng() % 4 == 0) {
      // Field 6 as a varint, then field 7 (0x3a is 7 times 8 plus 2) holding the one byte "A". The
      // schema has neither, so the runtime keeps both as unknown fields.
      h.XXX_unrecognized = B({0x30, static_cast<int>(rng() % 128), 0x3a, 0x01, 0x41});
      ASSERT_TRUE(g.MergeFromString(h.XXX_unrecognized));
    }
    const std::string enc = *h.Marshal();
    ASSERT_EQ(enc, g.SerializeAsString());
    EXPECT_EQ(h.String(), g.ShortDebugString());

    Set back;
    ASSERT_FALSE(back.Unmarshal(enc));
    // Presence is compared separately because the getters return 0 for an absent field as well as
    // for a zero.
    EXPECT_EQ(back.Version.has_value(), g.has_version());
    EXPECT_EQ(back.GetVersion(), g.version());
    EXPECT_EQ(back.GetFanout(), g.fanout());
    EXPECT_EQ(back.GetSeed(), g.seed());
    EXPECT_EQ(back.XXX_unrecognized, g.unknown_fields().empty() ? "" : h.XXX_unrecognized);
  }
}

}  // namespace
}  // namespace vune::pin::pb
