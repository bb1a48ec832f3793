/*
 * Checks how blocks get their identifiers and when their bytes are moved instead of copied. Buffer
 * addresses are compared to tell a move from a copy, and the process-wide Debug flag is switched
 * on in one test to reach the hash check.
 */
#include "blocks/blocks.h"

#include <gtest/gtest.h>

#include "vune-util/util.h"

namespace vune::blocks {
namespace {

constexpr char kEmptyNode[] = "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n";

class BlocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  // The flag is global, so it is cleared even after a failed assertion; otherwise later tests
  // would hash and reject mismatched identifiers.
  void TearDown() override { util::Debug = false; }
};

TEST_F(BlocksTest, NewBlockNamesDataByItsHash) {
  auto b = NewBlock("");
  EXPECT_EQ(b->Cid().String(), kEmptyNode);
  EXPECT_EQ(b->String(), std::string("[Block ") + kEmptyNode + "]");
  EXPECT_EQ(b->Multihash(), b->Cid().hash());
  EXPECT_EQ(b->Cid().version(), 0u);
  EXPECT_EQ(b->Cid().codec(), cid::ProtobufNodeCodec);
  auto table = b->Loggable();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(table.at("block")), kEmptyNode);

  auto h = NewBlock("hello");
  EXPECT_EQ(h->RawData(), "hello");
  EXPECT_EQ(h->Cid(), cid::NewV0(util::Hash("hello")));
}

TEST_F(BlocksTest, DataIsMovedInNotCopied) {
  // The string must be too long for in-object storage: a short string's characters change address
  // even when it is moved.
  std::string data(1000, 'x');
  const char* buf = data.data();
  // The identifier belongs to other bytes, which passes because Debug is off.
  auto b = NewBlockWithCid(std::move(data), cid::NewV0(util::Hash("anything")));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->RawData().data(), buf);
}

TEST_F(BlocksTest, TakeDataMovesOnlyFromASoleHolder) {
  std::string data(1000, 'y');
  const char* buf = data.data();
  BlockPtr b = NewBlock(std::move(data));
  EXPECT_EQ(TakeData(std::move(b)).data(), buf);
  EXPECT_EQ(b, nullptr);

  // A block someone else holds keeps its bytes.
  BlockPtr shared = NewBlock(std::string(1000, 'z'));
  // The second reference raises the count to 2, so TakeData has to copy.
  BlockPtr other = shared;
  std::string copy = TakeData(std::move(shared));
  EXPECT_EQ(copy, std::string(1000, 'z'));
  EXPECT_EQ(other->RawData(), copy);
  // Equal text at a different address proves the copy.
  EXPECT_NE(other->RawData().data(), copy.data());
}

TEST_F(BlocksTest, GivenIdentifierIsCheckedOnlyInDebugMode) {
  cid::Cid other = cid::NewV0(util::Hash("other"));
  // Without the flag the identifier is taken as given, unchecked.
  auto b = NewBlockWithCid("data", other);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->Cid(), other);

  util::Debug = true;
  auto bad = NewBlockWithCid("data", other);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ErrWrongHash());
  EXPECT_EQ(bad.error().message(), "data did not match given hash!");
  auto good = NewBlockWithCid("data", cid::NewV0(util::Hash("data")));
  EXPECT_TRUE(good.ok());
}

}  // namespace
}  // namespace vune::blocks
