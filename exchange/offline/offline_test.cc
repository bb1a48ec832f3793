/*
 * Checks the offline exchange over a real blockstore on an in-memory datastore. One test drives
 * single reads and writes through the exchange; the other two put blocks directly into the
 * blockstore, then read the GetBlocks queue to see which keys arrive, in what order, and what
 * cancellation does.
 */
#include "exchange/offline/offline.h"

#include <gtest/gtest.h>

#include "datastore/testing/memds.h"

namespace vune::offline {
namespace {

using blocks::NewBlock;

class OfflineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  // Declaration order matters: bs_ is built from mem_, and ex_ from bs_.
  std::shared_ptr<datastore::testing::MemDatastore> mem_ =
      std::make_shared<datastore::testing::MemDatastore>();
  blockstore::BlockstorePtr bs_ = blockstore::NewBlockstore(mem_);
  std::shared_ptr<offlineExchange> ex_ = std::make_shared<offlineExchange>(bs_);
};

TEST_F(OfflineTest, ServesAndStoresThroughTheBlockstore) {
  EXPECT_FALSE(ex_->IsOnline());
  // An Error tests true when it carries a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(ex_->Close());
  auto a = NewBlock("a");
  ASSERT_FALSE(ex_->HasBlock(a));
  int puts = mem_->puts;
  ASSERT_FALSE(ex_->HasBlock(a));  // already stored: nothing written
  EXPECT_EQ(mem_->puts, puts);

  auto got = ex_->GetBlock(chan::Background(), a->Cid());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->RawData(), "a");
  auto absent = ex_->GetBlock(chan::Background(), NewBlock("x")->Cid());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), blockstore::ErrNotFound());
}

TEST_F(OfflineTest, GetBlocksSkipsAbsentKeysInKeyOrder) {
  auto a = NewBlock("a"), b = NewBlock("b");
  ASSERT_FALSE(bs_->Put(a));
  ASSERT_FALSE(bs_->Put(b));
  // Asks for b, x, a: the order differs from the order of storing, and x is never stored.
  auto ch = ex_->GetBlocks(chan::Background(), {b->Cid(), NewBlock("x")->Cid(), a->Cid()});
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ((*ch)->capacity(), 0u);
  std::vector<cid::Cid> got;
  while (auto blk = (*ch)->Recv()) got.push_back((*blk)->Cid());
  EXPECT_EQ(got, (std::vector<cid::Cid>{b->Cid(), a->Cid()}));
}

TEST_F(OfflineTest, GetBlocksEndsOnCancellation) {
  auto a = NewBlock("a");
  ASSERT_FALSE(bs_->Put(a));
  auto [ctx, cancel] = chan::WithCancel(chan::Background());
  cancel();
  // A cancelled context ends the task at its wait for a consumer, and at the
  // check after a failed read.
  for (auto keys : {std::vector<cid::Cid>{a->Cid()},
                    std::vector<cid::Cid>{NewBlock("x")->Cid(), a->Cid()}}) {
    auto ch = ex_->GetBlocks(ctx, keys);
    ASSERT_TRUE(ch.ok());
    // No value means the queue closed undelivered. For the first key list this needs SendOr to
    // give up on a fired signal even if Recv is already waiting.
    EXPECT_FALSE((*ch)->Recv().has_value());
  }
}

}  // namespace
}  // namespace vune::offline
