#include "unixfs/unixfs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protowire/protowire.h"

namespace vune::unixfs {
namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

class UnixfsTest : public testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(UnixfsTest, FSNodeFromBytes) {
  struct Case {
    std::string in;
    int32_t type;
    std::string data;
    std::vector<uint64_t> blocksizes;
    uint64_t subtotal;
  } cases[] = {
      {B({0x08, 0x01}), pb::Data_Directory, "", {}, 0},
      {B({0x08, 0x02, 0x12, 0x03, 0x61, 0x62, 0x63, 0x18, 0x03}), pb::Data_File, "abc", {}, 0},
      {B({0x08, 0x02, 0x12, 0x03, 0x61, 0x62, 0x63}), pb::Data_File, "abc", {}, ~0ull - 2},  // 2^64 - 3
      {B({0x08, 0x02, 0x18, 0x0a, 0x12, 0x01, 'x'}), pb::Data_File, "x", {}, 9},
      {B({0x08, 0x01, 0x20, 0x05, 0x20, 0x07}), pb::Data_Directory, "", {5, 7}, 0},
      {B({0x08, 0x01, 0x22, 0x02, 0x05, 0x07}), pb::Data_Directory, "", {5, 7}, 0},
      {B({0x08, 0x09}), 9, "", {}, 0},
      {B({0x08, 0x04, 0x28, 0x01}), pb::Data_Symlink, "", {}, 0},
  };
  for (const Case& c : cases) {
    Result<FSNode> n = FSNodeFromBytes(c.in);
    ASSERT_TRUE(n.ok()) << testing::PrintToString(c.in) << ": " << n.error().message();
    EXPECT_EQ(n->Type, c.type);
    EXPECT_EQ(n->Data, c.data);
    EXPECT_EQ(n->blocksizes, c.blocksizes);
    EXPECT_EQ(n->subtotal, c.subtotal);
  }
  EXPECT_EQ(pb::String(FSNodeFromBytes(B({0x08, 0x09}))->Type), "9");
}

TEST_F(UnixfsTest, FSNodeFromBytesFailures) {
  // Empty input, Data without Type, Type as bytes, and a pin-set node's data
  // (its header's length first) all fail with the decoder's error.
  const std::vector<std::string> bad = {
      "", B({0x12, 0x00}), B({0x0a, 0x02, 0x08, 0x01}),
      B({0x0a, 0x08, 0x01, 0x10, 0x80, 0x02, 0x1d, 0x01, 0x02, 0x03, 0x04})};
  for (const std::string& in : bad) {
    Result<FSNode> n = FSNodeFromBytes(in);
    ASSERT_FALSE(n.ok()) << testing::PrintToString(in);
    pb::Data d;
    EXPECT_EQ(n.error().message(), d.Unmarshal(in).message());
  }
}

std::string Varint(uint64_t v) {
  std::string s;
  protowire::AppendVarint(&s, v);
  return s;
}

// The node written back as the message it was read from: Type, Data, the
// filesize that gives its subtotal, and one field per block size.
std::string EncodeNode(const FSNode& n) {
  std::string s = B({0x08}) + Varint(static_cast<uint64_t>(static_cast<int64_t>(n.Type)));
  s += B({0x12}) + Varint(n.Data.size()) + n.Data;
  s += B({0x18}) + Varint(n.subtotal + n.Data.size());
  for (uint64_t b : n.blocksizes) s += B({0x20}) + Varint(b);
  return s;
}

// Seeded random inputs: fields of the message with right and wrong wire
// types, packed and unpacked block sizes, unknown fields of every wire type,
// long varints, truncation, flipped bits and plain random bytes. Decoding
// never fails hard, and a node it accepts, written back, decodes to the same
// node.
TEST_F(UnixfsTest, RandomInputsDecodeSafelyAndRoundTrip) {
  std::mt19937_64 rng(0xf5);
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto value = [&]() -> std::string {
    switch (pick(5)) {
      case 0: return Varint(pick(6));
      case 1: return Varint(rng() >> pick(64));
      case 2: return std::string(9, '\xff') + B({static_cast<int>(pick(3))});  // ten bytes, maybe too large
      case 3: return std::string(10, '\x80') + B({0x00});                      // eleven bytes
      default: return Varint(pick(300));
    }
  };
  auto field = [&](std::string* out) {
    static const uint64_t kNumbers[] = {1, 1, 2, 3, 4, 4, 5, 0, 100, 1ull << 40};
    const uint64_t number = kNumbers[pick(std::size(kNumbers))];
    int wire = number == 2 ? 2 : number == 4 ? static_cast<int>(2 * pick(2)) : number <= 3 ? 0
                                                                                       : static_cast<int>(pick(6));
    if (pick(16) == 0) wire = static_cast<int>(pick(8));
    *out += Varint(number << 3 | static_cast<uint64_t>(wire));
    switch (wire) {
      case 0: *out += value(); break;
      case 1: for (int k = 0; k < 8; ++k) out->push_back(static_cast<char>(rng())); break;
      case 2: {
        std::string p;
        if (number == 4) {
          for (uint64_t k = pick(5); k > 0; --k) p += value();
        } else {
          p.resize(pick(pick(8) == 0 ? 200 : 10));
          for (char& c : p) c = static_cast<char>(rng());
        }
        *out += Varint(p.size()) + p;
        break;
      }
      case 3: *out += B({0x08, 0x01}) + Varint((pick(4) == 0 ? 7 : number) << 3 | 4); break;
      case 5: for (int k = 0; k < 4; ++k) out->push_back(static_cast<char>(rng())); break;
      default: break;  // 4, 6, 7: the key alone
    }
  };
  int accepted = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    std::string in;
    if (pick(8) == 0) {
      in.resize(pick(24));
      for (char& c : in) c = static_cast<char>(rng());
    } else {
      if (pick(4)) in = B({0x08}) + value();
      for (uint64_t k = pick(6); k > 0; --k) field(&in);
      if (!in.empty() && pick(10) == 0) in.resize(pick(in.size()));
      if (!in.empty() && pick(10) == 0) in[pick(in.size())] ^= static_cast<char>(1 << pick(8));
    }
    Result<FSNode> n = FSNodeFromBytes(in);
    if (!n.ok()) continue;
    ++accepted;
    const std::string enc = EncodeNode(*n);
    Result<FSNode> back = FSNodeFromBytes(enc);
    ASSERT_TRUE(back.ok()) << back.error().message() << " " << testing::PrintToString(in);
    ASSERT_EQ(back->Type, n->Type);
    ASSERT_EQ(back->Data, n->Data);
    ASSERT_EQ(back->blocksizes, n->blocksizes);
    ASSERT_EQ(back->subtotal, n->subtotal);
  }
  EXPECT_GT(accepted, 40000);
}

TEST_F(UnixfsTest, ErrorValues) {
  EXPECT_EQ(ErrMalformedFileFormat().message(), "malformed data in file format");
  EXPECT_EQ(ErrInvalidDirLocation().message(), "found directory node in unexpected place");
  EXPECT_EQ(ErrUnrecognizedType().message(), "unrecognized node type");
  EXPECT_TRUE(ErrUnrecognizedType() == ErrUnrecognizedType());
}

}  // namespace
}  // namespace vune::unixfs
