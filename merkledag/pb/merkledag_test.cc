#include "merkledag/pb/merkledag.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "merkledag/pb/merkledag_oracle.pb.h"
#include "protowire/protowire.h"

namespace vune::merkledag::pb {
namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Varint(uint64_t v) {
  std::string s;
  protowire::AppendVarint(&s, v);
  return s;
}

std::string Hash34() {
  std::string h = B({0x12, 0x20});
  for (int i = 0; i < 32; ++i) h.push_back(static_cast<char>(0xa0 + i));
  return h;
}

std::string Encode(const PBNode& n) {
  Result<std::string> r = n.Marshal();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r->size(), n.Size());
  return r.ok() ? *r : std::string();
}

class PBTest : public testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(PBTest, WorkedExampleOf47Bytes) {
  PBNode n;
  n.Links.push_back(PBLink{Hash34(), "a", 10, ""});
  n.Data = B({0x08, 0x01});
  const std::string want = B({0x12, 0x29, 0x0a, 0x22}) + Hash34() + B({0x12, 0x01, 0x61, 0x18, 0x0a}) +
                           B({0x0a, 0x02, 0x08, 0x01});
  ASSERT_EQ(want.size(), 47u);
  EXPECT_EQ(Encode(n), want);

  // MarshalTo writes the same bytes into a caller's buffer.
  std::string buf(60, '\x77');
  Result<size_t> w = n.MarshalTo(buf.data());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 47u);
  EXPECT_EQ(buf.substr(0, 47), want);
  EXPECT_EQ(buf[47], '\x77');

  PBNode back;
  ASSERT_FALSE(back.Unmarshal(want));
  EXPECT_EQ(back.String(), n.String());
  EXPECT_EQ(Encode(back), want);
}

TEST_F(PBTest, EncodesPresentEmptyFieldsAndOmitsAbsentOnes) {
  struct Case {
    PBNode node;
    std::string want;
  } cases[] = {
      {PBNode{}, ""},
      {PBNode{{}, "xyz", ""}, B({0x0a, 0x03, 'x', 'y', 'z'})},
      {PBNode{{}, "", ""}, B({0x0a, 0x00})},
      {PBNode{{PBLink{std::nullopt, "", 0, ""}}, std::nullopt, ""}, B({0x12, 0x04, 0x12, 0x00, 0x18, 0x00})},
      {PBNode{{PBLink{}}, std::nullopt, ""}, B({0x12, 0x00})},
      {PBNode{{PBLink{"", std::nullopt, std::nullopt, ""}}, std::nullopt, ""}, B({0x12, 0x02, 0x0a, 0x00})},
      {PBNode{{}, std::nullopt, B({0x18, 0x05})}, B({0x18, 0x05})},
      {PBNode{{PBLink{std::nullopt, std::nullopt, ~0ull, ""}}, std::nullopt, ""},
       B({0x12, 0x0b, 0x18}) + Varint(~0ull)},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.node), c.want) << c.node.String();

  // A link whose own size needs a two-byte length prefix.
  PBNode big;
  big.Links.push_back(PBLink{std::string(200, 'h'), std::nullopt, std::nullopt, ""});
  const std::string enc = Encode(big);
  EXPECT_EQ(enc.substr(0, 5), B({0x12, 0xcb, 0x01, 0x0a, 0xc8}));
  EXPECT_EQ(enc.size(), 3u + 203u);
}

TEST_F(PBTest, DecodeTable) {
  const std::string h = Hash34();
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // String() of the decoded node, or the error text
    std::string reencoded = "-";  // "-": not checked
  } cases[] = {
      {"empty", "", "&PBNode{Links:[],Data:nil,XXX_unrecognized:[],}", ""},
      {"data before links", B({0x0a, 0x01, 0x07, 0x12, 0x02, 0x18, 0x03}),
       "&PBNode{Links:[&PBLink{Hash:nil,Name:nil,Tsize:*3,XXX_unrecognized:[],}],Data:*[7],XXX_unrecognized:[],}",
       B({0x12, 0x02, 0x18, 0x03, 0x0a, 0x01, 0x07})},
      {"second data wins", B({0x0a, 0x01, 0x01, 0x0a, 0x01, 0x02}),
       "&PBNode{Links:[],Data:*[2],XXX_unrecognized:[],}", B({0x0a, 0x01, 0x02})},
      {"three links in order", B({0x12, 0x03, 0x12, 0x01, 'c', 0x12, 0x03, 0x12, 0x01, 'a', 0x12, 0x00}),
       "&PBNode{Links:[&PBLink{Hash:nil,Name:*c,Tsize:nil,XXX_unrecognized:[],} "
       "&PBLink{Hash:nil,Name:*a,Tsize:nil,XXX_unrecognized:[],} "
       "&PBLink{Hash:nil,Name:nil,Tsize:nil,XXX_unrecognized:[],}],Data:nil,XXX_unrecognized:[],}"},
      {"unknown varint kept at the end", B({0x18, 0x05, 0x0a, 0x00, 0x12, 0x00}),
       "&PBNode{Links:[&PBLink{Hash:nil,Name:nil,Tsize:nil,XXX_unrecognized:[],}],Data:*[],XXX_unrecognized:[24 5],}",
       B({0x12, 0x00, 0x0a, 0x00, 0x18, 0x05})},
      {"unknown fields of every kept wire type",
       B({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 0x01, 0x09, 0x2b, 0x08, 0x01, 0x2c, 0x34, 0x3d, 1, 2, 3, 4}),
       "&PBNode{Links:[],Data:nil,XXX_unrecognized:[25 1 2 3 4 5 6 7 8 34 1 9 43 8 1 44 52 61 1 2 3 4],}"},
      {"unknown field in a link", B({0x12, 0x04, 0x20, 0x01, 0x18, 0x02}),
       "&PBNode{Links:[&PBLink{Hash:nil,Name:nil,Tsize:*2,XXX_unrecognized:[32 1],}],Data:nil,XXX_unrecognized:[],}",
       B({0x12, 0x04, 0x18, 0x02, 0x20, 0x01})},
      {"field 0 is unknown", B({0x00, 0x05}), "&PBNode{Links:[],Data:nil,XXX_unrecognized:[0 5],}"},
      {"non-shortest known key", B({0x8a, 0x80, 0x00, 0x01, 0x41}),
       "&PBNode{Links:[],Data:*[65],XXX_unrecognized:[],}"},
      // Key 0x98 0x00 is field 3 / varint in two bytes: the kept field starts
      // one byte (the shortest size of 0x18) before the key's end.
      {"non-shortest unknown key", B({0x98, 0x00, 0x05}), "&PBNode{Links:[],Data:nil,XXX_unrecognized:[0 5],}",
       B({0x00, 0x05})},
      {"non-shortest unknown key changes the wire type seen by the skip", B({0x9d, 0x00, 0x05}),
       "&PBNode{Links:[],Data:nil,XXX_unrecognized:[0 5],}"},
      // Field numbers are the low 32 bits of key >> 3, signed.
      {"field 2^32+1 is Data", Varint(((1ull << 32) + 1) << 3 | 2) + B({0x01, 0x07}),
       "&PBNode{Links:[],Data:*[7],XXX_unrecognized:[],}"},
      {"field 2^32+2 is Links", Varint(((1ull << 32) + 2) << 3 | 2) + B({0x00}),
       "&PBNode{Links:[&PBLink{Hash:nil,Name:nil,Tsize:nil,XXX_unrecognized:[],}],Data:nil,XXX_unrecognized:[],}"},
      {"field 2^32+1 with the wrong wire type", Varint(((1ull << 32) + 1) << 3 | 0) + B({0x01}),
       "proto: wrong wireType = 0 for field Data"},
      {"negative field number is unknown", Varint(0x80000001ull << 3) + B({0x07}),
       "&PBNode{Links:[],Data:nil,XXX_unrecognized:[136 128 128 128 64 7],}"},
      {"long Tsize keeps its low 64 bits", B({0x12, 0x0d, 0x18}) + std::string(11, '\xff') + B({0x01}),
       "&PBNode{Links:[&PBLink{Hash:nil,Name:nil,Tsize:*18446744073709551615,XXX_unrecognized:[],}],Data:nil,"
       "XXX_unrecognized:[],}"},
      {"long Tsize of ten ff bytes", B({0x12, 0x0c, 0x18}) + std::string(10, '\xff') + B({0x01}),
       "&PBNode{Links:[&PBLink{Hash:nil,Name:nil,Tsize:*18446744073709551615,XXX_unrecognized:[],}],Data:nil,"
       "XXX_unrecognized:[],}"},
      {"hash and name", B({0x12, 0x06, 0x0a, 0x01, 0xfe, 0x12, 0x01, 'z'}),
       "&PBNode{Links:[&PBLink{Hash:*[254],Name:*z,Tsize:nil,XXX_unrecognized:[],}],Data:nil,XXX_unrecognized:[],}"},
      // Errors.
      {"group key on Data", B({0x0b}), "proto: wrong wireType = 3 for field Data"},
      {"fixed32 key on Links", B({0x15}), "proto: wrong wireType = 5 for field Links"},
      {"bytes key on Tsize", B({0x12, 0x01, 0x1a}), "proto: wrong wireType = 2 for field Tsize"},
      {"varint key on Hash", B({0x12, 0x02, 0x08, 0x00}), "proto: wrong wireType = 0 for field Hash"},
      {"fixed64 key on Name", B({0x12, 0x01, 0x11}), "proto: wrong wireType = 1 for field Name"},
      {"length past the end", B({0x0a, 0x05, 0x01}), "unexpected EOF"},
      {"negative length", B({0x0a}) + std::string(9, '\xff') + B({0x01}), "unexpected EOF"},
      {"link length negative", B({0x12}) + std::string(9, '\xff') + B({0x01}), "unexpected EOF"},
      // The largest positive lengths: a bounds check that adds the length to
      // the position would wrap.
      {"length 2^63-1", B({0x0a}) + Varint(INT64_MAX) + B({0x01}), "unexpected EOF"},
      {"link length 2^63-1", B({0x12}) + Varint(INT64_MAX), "unexpected EOF"},
      {"hash length 2^63-1 in a link", B({0x12, 0x0a, 0x0a}) + Varint(INT64_MAX) + B({0x01}), "unexpected EOF"},
      {"unknown length 2^63-1", B({0x1a}) + Varint(INT64_MAX) + B({0x01}), "unexpected EOF"},
      {"unknown length negative", B({0x1a}) + Varint(~0ull), "unexpected EOF"},
      {"length 2^64-1 in a group", B({0x1b, 0x12}) + Varint(~0ull) + B({0x1c}), "unexpected EOF"},
      {"lone 0x80", B({0x80}), "unexpected EOF"},
      {"truncated length", B({0x0a, 0x80}), "unexpected EOF"},
      {"illegal wire type 6", B({0x1e}), "proto: illegal wireType 6"},
      {"illegal wire type 7 in a link", B({0x12, 0x01, 0x27}), "proto: illegal wireType 7"},
      {"truncated Tsize in a link", B({0x12, 0x02, 0x18, 0x80}), "unexpected EOF"},
      {"unknown group never closed", B({0x1b, 0x08, 0x01}), "unexpected EOF"},
      {"unknown fixed64 truncated", B({0x19, 0x01}), "unexpected EOF"},
      {"unknown bytes past the end", B({0x1a, 0x03, 0x01}), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    PBNode n;
    Error e = n.Unmarshal(c.in);
    if (e) {
      EXPECT_EQ(e.message(), c.want) << c.name;
      continue;
    }
    EXPECT_EQ(n.String(), c.want) << c.name;
    if (c.reencoded != "-") {
      EXPECT_EQ(Encode(n), c.reencoded) << c.name;
    }
  }
}

TEST_F(PBTest, DeeplyNestedUnknownGroupsAreKeptWithoutRecursion) {
  // A million nested groups (field 4 in the link, field 3 in the node): a
  // skip that recursed per group would run out of stack.
  const size_t depth = 1'000'000;
  const std::string link_group = std::string(depth, '\x23') + std::string(depth, '\x24');
  const std::string group = std::string(depth, '\x1b') + std::string(depth, '\x1c');
  const std::string link = B({0x18, 0x07}) + link_group;
  std::string in = B({0x12});
  protowire::AppendVarint(&in, link.size());
  in += link + B({0x0a, 0x01, 0x09}) + group;
  PBNode n;
  ASSERT_FALSE(n.Unmarshal(in));
  ASSERT_EQ(n.Links.size(), 1u);
  EXPECT_EQ(n.Links[0].Tsize, 7u);
  EXPECT_EQ(n.Links[0].XXX_unrecognized, link_group);
  EXPECT_EQ(n.Data, B({0x09}));
  EXPECT_EQ(n.XXX_unrecognized, group);
  EXPECT_EQ(Encode(n), in);

  // One end missing at the bottom: the input ends inside the group.
  PBNode cut;
  EXPECT_EQ(cut.Unmarshal(group.substr(0, group.size() - 1)).message(), "unexpected EOF");
}

TEST_F(PBTest, UnmarshalMergesIntoTheRecordAndKeepsWhatPrecedesAFailure) {
  PBNode n;
  n.Links.push_back(PBLink{std::nullopt, "old", std::nullopt, ""});
  n.Data = "old";
  n.XXX_unrecognized = B({0x18, 0x01});
  ASSERT_FALSE(n.Unmarshal(B({0x0a, 0x01, 'n', 0x12, 0x00, 0x20, 0x02})));
  EXPECT_EQ(n.String(),
            "&PBNode{Links:[&PBLink{Hash:nil,Name:*old,Tsize:nil,XXX_unrecognized:[],} "
            "&PBLink{Hash:nil,Name:nil,Tsize:nil,XXX_unrecognized:[],}],Data:*[110],XXX_unrecognized:[24 1 32 2],}");

  PBNode f;
  EXPECT_TRUE(f.Unmarshal(B({0x0a, 0x01, 'A', 0x12, 0x03, 0x12, 0x01, 'q', 0x0b})));
  EXPECT_EQ(f.Data, "A");
  ASSERT_EQ(f.Links.size(), 1u);
  EXPECT_EQ(f.Links[0].Name, "q");

  f.Reset();
  EXPECT_EQ(f.String(), "&PBNode{Links:[],Data:nil,XXX_unrecognized:[],}");
  PBLink l{"h", "n", 1, "x"};
  l.Reset();
  EXPECT_EQ(l.String(), "&PBLink{Hash:nil,Name:nil,Tsize:nil,XXX_unrecognized:[],}");
}

TEST_F(PBTest, DecodedRecordsOwnTheirBytes) {
  std::string in = B({0x12, 0x05, 0x0a, 0x03, 'a', 'b', 'c', 0x0a, 0x01, 'd'});
  PBNode n;
  ASSERT_FALSE(n.Unmarshal(in));
  in.assign(in.size(), '\0');
  EXPECT_EQ(n.Links[0].Hash, "abc");
  EXPECT_EQ(n.Data, "d");
}

TEST_F(PBTest, RandomRecordsRoundTrip) {
  std::mt19937_64 rng(20240611);
  auto bytes = [&](size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Unknown fields in shortest form with numbers outside 1..3.
  auto unknown = [&]() {
    std::string s;
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
      const uint64_t field = 4 + rng() % 100000;
      s += Varint(field << 3 | 0) + Varint(rng() >> (rng() % 64));
    }
    return s;
  };
  for (int iter = 0; iter < 500; ++iter) {
    PBNode n;
    for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
      PBLink l;
      if (rng() % 4) l.Hash = bytes(40);
      if (rng() % 4) l.Name = bytes(10);
      if (rng() % 4) l.Tsize = rng() >> (rng() % 64);
      l.XXX_unrecognized = unknown();
      n.Links.push_back(std::move(l));
    }
    if (rng() % 2) n.Data = bytes(300);
    n.XXX_unrecognized = unknown();
    const std::string enc = Encode(n);
    PBNode back;
    ASSERT_FALSE(back.Unmarshal(enc));
    EXPECT_EQ(back.String(), n.String());
    EXPECT_EQ(Encode(back), enc);
  }
}

// Seeded random inputs: fields with keys in shortest form (known numbers with
// right and wrong wire types, unknown numbers of every wire type, groups,
// embedded links made the same way, long varints), some of them truncated or
// with a flipped bit, and plain random bytes. Decoding never fails hard; a
// record decoded from shortest keys encodes to bytes of exactly its Size that
// decode to the same record and encode to the same bytes again. (An unknown
// field behind a key written longer than needed is kept from inside its key,
// so only its own re-reading is checked.)
class RandomInput {
 public:
  // With plain_numbers, only field numbers 1 to 2^29-1 (those the generated
  // parser reads the way our coder does; it takes the low 32 bits of a key,
  // ours the low 32 bits of key >> 3, and refuses field 0).
  explicit RandomInput(uint64_t seed, bool plain_numbers = false)
      : rng_(seed), plain_numbers_(plain_numbers) {}

  uint64_t Pick(uint64_t n) { return rng_() % n; }

  std::string Value() {
    switch (Pick(4)) {
      case 0: return Varint(Pick(200));
      case 1: return Varint(rng_() >> Pick(64));
      case 2: return std::string(10 + Pick(3), '\xff') + B({0x01});  // longer than ten bytes
      default: return B({0x80 | static_cast<int>(Pick(128)), 0x00});  // written long
    }
  }

  std::string Payload(int depth) {
    if (depth > 0 && Pick(2)) return Fields(depth - 1, 4);
    std::string p(Pick(Pick(8) == 0 ? 300 : 12), '\0');
    for (char& c : p) c = static_cast<char>(rng_());
    return p;
  }

  std::string Field(int depth) {
    static const uint64_t kNumbers[] = {1, 1, 2, 2, 3, 0, 4, 15, 16, 2047, (1ull << 32) + 1, 0x80000001};
    static const uint64_t kPlainNumbers[] = {1, 1, 2, 2, 3, 4, 15, 16, 2047, (1ull << 29) - 1};
    const uint64_t number = plain_numbers_ ? kPlainNumbers[Pick(std::size(kPlainNumbers))]
                                           : kNumbers[Pick(std::size(kNumbers))];
    int wire = number <= 2 ? 2 : number == 3 ? 0 : static_cast<int>(Pick(6));
    if (Pick(16) == 0) wire = static_cast<int>(Pick(8));
    std::string f = Varint(number << 3 | static_cast<uint64_t>(wire));
    switch (wire) {
      case 0: f += Value(); break;
      case 1: for (int k = 0; k < 8; ++k) f.push_back(static_cast<char>(rng_())); break;
      case 2: {
        // Links (field 2 of a node) are parsed as messages of their own.
        const std::string p = number == 2 && depth > 0 ? Fields(depth - 1, 4) : Payload(depth);
        f += (Pick(16) == 0 ? B({0x80 | static_cast<int>(p.size() & 0x7f), static_cast<int>(p.size() >> 7)})
                            : Varint(p.size())) + p;
        break;
      }
      case 3: f += Fields(0, 3) + Varint((Pick(4) == 0 ? 9 : number) << 3 | 4); break;
      case 5: f += std::string(4, static_cast<char>(rng_())); break;
      default: break;  // 4, 6, 7: the key alone
    }
    return f;
  }

  std::string Fields(int depth, uint64_t max) {
    std::string s;
    for (uint64_t k = Pick(max + 1); k > 0; --k) s += Field(depth);
    return s;
  }

 private:
  std::mt19937_64 rng_;
  const bool plain_numbers_;
};

// Every unknown byte string held by the record and its links.
bool HasUnknown(const PBNode& n) {
  if (!n.XXX_unrecognized.empty()) return true;
  for (const PBLink& l : n.Links) {
    if (!l.XXX_unrecognized.empty()) return true;
  }
  return false;
}

TEST_F(PBTest, RandomInputsDecodeSafelyAndRoundTrip) {
  RandomInput gen(0x6d646167);
  int decoded = 0, exact = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    std::string in;
    bool shortest_keys = true;
    switch (gen.Pick(8)) {
      case 0:
        in.resize(gen.Pick(40));
        for (char& c : in) c = static_cast<char>(gen.Pick(256));
        shortest_keys = false;
        break;
      case 1:
        in = gen.Fields(1, 6);
        if (!in.empty()) in[gen.Pick(in.size())] ^= static_cast<char>(1 << gen.Pick(8));
        shortest_keys = false;
        break;
      case 2:
        in = gen.Fields(1, 6);
        in.resize(gen.Pick(in.size() + 1));
        break;
      default:
        in = gen.Fields(1, 6);
        break;
    }
    PBNode n;
    if (n.Unmarshal(in)) continue;
    ++decoded;
    const std::string enc = Encode(n);
    std::string to(enc.size() + 1, '\x55');
    ASSERT_EQ(*n.MarshalTo(to.data()), enc.size());
    ASSERT_EQ(to.substr(0, enc.size()), enc);
    PBNode back;
    Error e = back.Unmarshal(enc);
    if (!shortest_keys && HasUnknown(n)) continue;
    ++exact;
    ASSERT_FALSE(e) << e.message() << " " << testing::PrintToString(in);
    ASSERT_EQ(back.String(), n.String()) << testing::PrintToString(in);
    ASSERT_EQ(Encode(back), enc) << testing::PrintToString(in);
  }
  EXPECT_GT(decoded, 40000);
  EXPECT_GT(exact, 30000);
}

// The fields of a record decoded by the generated parser, in the String()
// form of ours (unknown fields left out: the runtime rewrites them).
std::string OracleString(const ::merkledag::pb::oracle::PBNode& g) {
  PBNode n;
  for (const auto& gl : g.links()) {
    PBLink& l = n.Links.emplace_back();
    if (gl.has_hash()) l.Hash = gl.hash();
    if (gl.has_name()) l.Name = gl.name();
    if (gl.has_tsize()) l.Tsize = gl.tsize();
  }
  if (g.has_data()) n.Data = g.data();
  return n.String();
}

std::string KnownString(PBNode n) {
  n.XXX_unrecognized.clear();
  for (PBLink& l : n.Links) l.XXX_unrecognized.clear();
  return n.String();
}

// Where both our coder and the generated parser accept an input, both see
// the same links and data; and each side reads what the other writes. Keys
// are written in shortest form: behind a longer key our coder keeps an
// unknown field from inside that key, by its own rule.
TEST_F(PBTest, AgreesWithTheGeneratedParser) {
  RandomInput gen(0x0dac1e, /*plain_numbers=*/true);
  int both = 0, with_links = 0;
  for (int iter = 0; iter < 50000; ++iter) {
    std::string in = gen.Fields(1, 6);
    if (gen.Pick(4) == 0) in.resize(gen.Pick(in.size() + 1));
    PBNode ours;
    ::merkledag::pb::oracle::PBNode theirs;
    const bool ours_ok = !ours.Unmarshal(in);
    const bool theirs_ok = theirs.ParseFromString(in);
    if (!ours_ok || !theirs_ok) continue;
    ++both;
    if (!ours.Links.empty()) ++with_links;
    ASSERT_EQ(KnownString(ours), OracleString(theirs)) << testing::PrintToString(in);

    // Our encoding read by the generated parser, and the generated encoding
    // (data before links) read by ours.
    ::merkledag::pb::oracle::PBNode reread;
    ASSERT_TRUE(reread.ParseFromString(Encode(ours))) << testing::PrintToString(in);
    ASSERT_EQ(OracleString(reread), KnownString(ours)) << testing::PrintToString(in);
    PBNode back;
    ASSERT_FALSE(back.Unmarshal(theirs.SerializeAsString())) << testing::PrintToString(in);
    ASSERT_EQ(KnownString(back), KnownString(ours)) << testing::PrintToString(in);
  }
  EXPECT_GT(both, 5000);
  EXPECT_GT(with_links, 1000);
}

TEST_F(PBTest, TextForms) {
  PBLink l{B({0x01, 0x02}), "a", 5, ""};
  EXPECT_EQ(l.String(), "&PBLink{Hash:*[1 2],Name:*a,Tsize:*5,XXX_unrecognized:[],}");
  PBNode n{{l, PBLink{}}, "", B({0x18, 0x05})};
  EXPECT_EQ(n.String(),
            "&PBNode{Links:[&PBLink{Hash:*[1 2],Name:*a,Tsize:*5,XXX_unrecognized:[],} "
            "&PBLink{Hash:nil,Name:nil,Tsize:nil,XXX_unrecognized:[],}],Data:*[],XXX_unrecognized:[24 5],}");
  EXPECT_EQ(String(static_cast<const PBNode*>(nullptr)), "nil");
  EXPECT_EQ(String(static_cast<const PBLink*>(nullptr)), "nil");
  EXPECT_EQ(SourceString(static_cast<const PBNode*>(nullptr)), "nil");
  EXPECT_EQ(String(&l), l.String());

  EXPECT_EQ(l.SourceString(),
            "vune::merkledag::pb::PBLink{.Hash = \"\\001\\002\", .Name = \"a\", .Tsize = 5ull, "
            ".XXX_unrecognized = \"\"}");
  EXPECT_EQ(PBNode{}.SourceString(),
            "vune::merkledag::pb::PBNode{.Links = {}, .Data = std::nullopt, .XXX_unrecognized = \"\"}");
}

}  // namespace
}  // namespace vune::merkledag::pb
