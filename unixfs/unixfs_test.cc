#include "unixfs/unixfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST_F(UnixfsTest, ErrorValues) {
  EXPECT_EQ(ErrMalformedFileFormat().message(), "malformed data in file format");
  EXPECT_EQ(ErrInvalidDirLocation().message(), "found directory node in unexpected place");
  EXPECT_EQ(ErrUnrecognizedType().message(), "unrecognized node type");
  EXPECT_TRUE(ErrUnrecognizedType() == ErrUnrecognizedType());
}

}  // namespace
}  // namespace vune::unixfs
