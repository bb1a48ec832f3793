/*
 * These tests run a block service over an in-memory datastore, with a recording blockstore in
 * between and, in some cases, an exchange behind it. A test seeds blocks or injects errors at one
 * of those layers, calls the service, then compares the result with what the layers recorded and
 * with the captured debug log. Errors are injected by assigning fields on the fakes, and they stay
 * in force for later calls until cleared, so the order of steps within a test matters.
 */
#include "blockservice/blockservice.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>

#include "chan/task.h"
#include "datastore/testing/memds.h"
#include "exchange/offline/offline.h"
#include "log/test_util.h"

namespace vune::blockservice {
namespace {

using blocks::BlockPtr;
using blocks::NewBlock;
using datastore::testing::MemDatastore;

// "LEVEL module message" for every line of a nocolor log text.
std::vector<std::string> LogLines(const std::string& text) {
  // Fields are cut at single spaces: the first two are dropped, the next two kept, the fifth
  // dropped, and the rest is the message. For example "t0 t1 DEBUG blockservice f:1 Not found" has
  // its first five spaces at 2, 5, 11, 24 and 28, so substr(6, 19) gives "DEBUG blockservice " and
  // substr(29) gives "Not found".
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t p = 0;
    std::vector<size_t> spaces;
    while (spaces.size() < 5 && (p = line.find(' ', p)) != std::string::npos) spaces.push_back(p++);
    // Lines with fewer than five spaces are skipped silently, so they never show up in a
    // comparison.
    if (spaces.size() < 5) continue;
    out.push_back(line.substr(spaces[1] + 1, spaces[3] - spaces[1]) + line.substr(spaces[4] + 1));
  }
  return out;
}

// Forwards to a blockstore and records the sizes of the PutMany calls.
class RecordingBlockstore : public blockstore::Blockstore {
 public:
  explicit RecordingBlockstore(blockstore::BlockstorePtr bs) : bs_(std::move(bs)) {}
  Result<std::shared_ptr<blockstore::CidChan>> AllKeysChan(chan::ContextPtr ctx) override {
    return bs_->AllKeysChan(std::move(ctx));
  }
  Error DeleteBlock(const cid::Cid& c) override { return bs_->DeleteBlock(c); }
  Result<BlockPtr> Get(const cid::Cid& c) override { return bs_->Get(c); }
  Result<bool> Has(const cid::Cid& c) override {
    // An Error converts to true when it holds an error, so the default value lets calls through to
    // the wrapped store.
    if (has_error) return has_error;
    return bs_->Has(c);
  }
  Error Put(const BlockPtr& b) override {
    ++puts;
    return bs_->Put(b);
  }
  Error PutMany(const std::vector<BlockPtr>& bs) override {
    // Recorded before forwarding, so empty and failing calls count too.
    put_many.push_back(bs.size());
    return bs_->PutMany(bs);
  }

  Error has_error;
  int puts = 0;
  std::vector<size_t> put_many;

 private:
  // The fixture wraps raw_ here, so a test that uses raw_ directly reaches the same blocks without
  // touching the counters or has_error.
  blockstore::BlockstorePtr bs_;
};

// An exchange holding blocks of its own; counts announcements.
class FakeExchange : public exchange::Interface {
 public:
  Error Close() override { return close_error; }
  Result<BlockPtr> GetBlock(chan::ContextPtr, const cid::Cid& c) override {
    if (get_error) return get_error;
    auto it = held.find(c.String());
    if (it == held.end()) return blockstore::ErrNotFound();
    return it->second;
  }
  Result<std::shared_ptr<exchange::BlockChan>> GetBlocks(chan::ContextPtr,
                                                         std::vector<cid::Cid> ks) override {
    if (get_blocks_error) return get_blocks_error;
    // Overwritten by each successful call, so it shows the keys of the latest request only.
    asked = ks;
    // One place per key lets every Send below finish at once; with a smaller queue Send could
    // block, since the caller gets the queue only after the loop.
    auto out = std::make_shared<exchange::BlockChan>(ks.size());
    for (const auto& k : ks) {
      auto it = held.find(k.String());
      if (it != held.end()) out->Send(it->second);
    }
    // Queued blocks stay readable after Close. Without it a reader such as Drain would wait
    // forever after the last block.
    out->Close();
    return out;
  }
  Error HasBlock(const BlockPtr& b) override {
    announced.push_back(b->Cid());
    // The block is recorded before this test, so the failing announcement is counted as well: with
    // fail_from 2 the first succeeds, and the second fails with two entries in announced.
    if (announce_error && announced.size() >= fail_from) return announce_error;
    return Error();
  }
  bool IsOnline() override { return false; }

  std::map<std::string, BlockPtr> held;
  Error close_error, get_error, get_blocks_error, announce_error;
  size_t fail_from = 1;
  std::vector<cid::Cid> announced;
  std::vector<cid::Cid> asked;
};

// Blocks until the sender closes the queue, so a test that drains a stream also checks that the
// stream ends.
std::vector<cid::Cid> Drain(const std::shared_ptr<exchange::BlockChan>& ch) {
  std::vector<cid::Cid> out;
  while (auto b = ch->Recv()) out.push_back((*b)->Cid());
  return out;
}

class BlockServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init();
    offline::Init();
  }
  // LogLines relies on the plain field layout, and the log comparisons need the debug level.
  void SetUp() override { ASSERT_EQ(log::testing::SetupEnv("nocolor", "debug"), ""); }
  void TearDown() override { (void)log::testing::SetupEnv(nullptr, nullptr); }

  // Members are initialized in declaration order and each one is built from those above it, so the
  // order must stay. Every test gets a new fixture object and so starts with an empty store.
  std::shared_ptr<MemDatastore> mem_ = std::make_shared<MemDatastore>();
  blockstore::BlockstorePtr raw_ = blockstore::NewBlockstore(mem_);
  std::shared_ptr<RecordingBlockstore> bs_ = std::make_shared<RecordingBlockstore>(raw_);
  std::shared_ptr<FakeExchange> rem_ = std::make_shared<FakeExchange>();
};

TEST_F(BlockServiceTest, LocalModeIsAnnouncedOnce) {
  BlockServicePtr local, remote;
  // Both services are made within one capture, so the single expected line shows that only the one
  // without an exchange warns.
  std::string log = log::testing::Stderr([&] {
    local = New(bs_, nullptr);
    remote = New(bs_, rem_);
  });
  EXPECT_EQ(LogLines(log), std::vector<std::string>{
                               "WARNING blockservice blockservice running in local (offline) mode."});
  EXPECT_EQ(local->Exchange, nullptr);
  EXPECT_EQ(remote->Exchange, rem_);
  ASSERT_EQ(log::testing::SetupEnv("nocolor", nullptr), "");
  EXPECT_EQ(log::testing::Stderr([&] { New(bs_, nullptr); }), "");
}

TEST_F(BlockServiceTest, GetBlockMapsNotFoundWithoutExchange) {
  auto s = New(bs_, nullptr);
  auto b = NewBlock("stored");
  ASSERT_FALSE(bs_->Put(b));
  auto got = s->GetBlock(chan::Background(), b->Cid());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->RawData(), "stored");

  cid::Cid absent = NewBlock("absent")->Cid();
  // A failed ASSERT inside the lambda leaves only the lambda; the checks after the capture still
  // run.
  std::string log = log::testing::Stderr([&] {
    auto r = s->GetBlock(chan::Background(), absent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrNotFound());
    EXPECT_EQ(r.error().message(), "blockservice: key not found");
  });
  EXPECT_EQ(LogLines(log),
            (std::vector<std::string>{
                "DEBUG blockservice BlockService GetBlock: '" + absent.String() + "'",
                "DEBUG blockservice Blockservice GetBlock: Not found"}));

  // Any other blockstore error passes unchanged, after the same debug line.
  Error broken = Error::New("disk on fire");
  // Set on the datastore, below both blockstores, so the error has to come up through every layer
  // unchanged.
  mem_->get_error = broken;
  log = log::testing::Stderr([&] {
    auto r = s->GetBlock(chan::Background(), absent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), broken);
  });
  EXPECT_EQ(LogLines(log).back(), "DEBUG blockservice Blockservice GetBlock: Not found");
}

TEST_F(BlockServiceTest, GetBlockAsksTheExchangeForWhatTheBlockstoreLacks) {
  // This exchange reads the same raw_ store, so a block missing locally is missing there too, and
  // the service must still report its own not-found error.
  auto s = New(bs_, std::make_shared<offline::offlineExchange>(raw_));
  cid::Cid absent = NewBlock("absent")->Cid();
  std::string log = log::testing::Stderr([&] {
    auto r = s->GetBlock(chan::Background(), absent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrNotFound());
  });
  EXPECT_EQ(LogLines(log),
            (std::vector<std::string>{
                "DEBUG blockservice BlockService GetBlock: '" + absent.String() + "'",
                "DEBUG blockservice Blockservice: Searching kelvane"}));

  // The exchange's block is returned and not stored; its other errors pass.
  auto far = NewBlock("far");
  rem_->held[far->Cid().String()] = far;
  auto s2 = New(bs_, rem_);
  auto got = s2->GetBlock(chan::Background(), far->Cid());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, far);
  // This also matters for the next call: because the block was not kept, GetBlock has to ask the
  // exchange again and meets get_error.
  EXPECT_FALSE(*raw_->Has(far->Cid()));
  rem_->get_error = Error::New("network down");
  auto r = s2->GetBlock(chan::Background(), far->Cid());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), rem_->get_error);
}

TEST_F(BlockServiceTest, AddBlockStoresAndAnnouncesOnlyNewBlocks) {
  auto s = New(bs_, rem_);
  auto b = NewBlock("b");
  auto c = s->AddBlock(b);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, b->Cid());
  EXPECT_TRUE(*raw_->Has(b->Cid()));
  EXPECT_EQ(rem_->announced, std::vector<cid::Cid>{b->Cid()});

  // Already stored: neither written nor announced.
  c = s->AddBlock(b);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(bs_->puts, 1);
  EXPECT_EQ(rem_->announced.size(), 1u);

  // A failed announcement keeps the block stored.
  rem_->announce_error = Error::New("exchange gone");
  auto d = NewBlock("d");
  c = s->AddBlock(d);
  ASSERT_FALSE(c.ok());
  // The cause is not part of this message, whereas AddBlocks appends it in parentheses.
  EXPECT_EQ(c.error().message(), "blockservice is closed");
  EXPECT_TRUE(*raw_->Has(d->Cid()));

  bs_->has_error = Error::New("has broke");
  c = s->AddBlock(NewBlock("e"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), bs_->has_error);
}

TEST_F(BlockServiceTest, AddBlocksReturnsTheNewlyStoredInInputOrder) {
  auto s = New(bs_, rem_);
  auto a = NewBlock("a"), b = NewBlock("b"), c = NewBlock("c");
  // Stored through raw_ so that the recorded calls hold only what the service does.
  ASSERT_FALSE(raw_->Put(b));

  auto r = s->AddBlocks({b});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(bs_->put_many, std::vector<size_t>{0});  // called with an empty list

  r = s->AddBlocks({c, b, a});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<cid::Cid>{c->Cid(), a->Cid()}));
  EXPECT_EQ(bs_->put_many, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(rem_->announced, (std::vector<cid::Cid>{c->Cid(), a->Cid()}));
}

TEST_F(BlockServiceTest, AddBlocksErrors) {
  auto s = New(bs_, rem_);
  auto a = NewBlock("a"), b = NewBlock("b"), c = NewBlock("c");
  // The first failed announcement ends the call; every block stays stored.
  rem_->announce_error = Error::New("exchange gone");
  // Announcing a succeeds, b fails, and c is never announced, though all three were written
  // beforehand.
  rem_->fail_from = 2;
  auto r = s->AddBlocks({a, b, c});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "blockservice is closed (exchange gone)");
  EXPECT_EQ(rem_->announced, (std::vector<cid::Cid>{a->Cid(), b->Cid()}));
  for (const auto& x : {a, b, c}) EXPECT_TRUE(*raw_->Has(x->Cid()));

  // A Has error comes before anything is stored.
  bs_->has_error = Error::New("has broke");
  r = s->AddBlocks({NewBlock("d")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), bs_->has_error);
  // The one entry comes from the first AddBlocks call above.
  EXPECT_EQ(bs_->put_many.size(), 1u);
  // Left set, it would stop the next call at the Has check, before the commit is reached.
  bs_->has_error = Error();

  Error commit = Error::New("commit broke");
  // announce_error is still set, so getting the commit error back shows that a failed write ends
  // the call before any announcement.
  mem_->commit_error = commit;
  r = s->AddBlocks({NewBlock("e")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), commit);
}

TEST_F(BlockServiceTest, GetBlocksDeliversHitsInKeyOrderThenTheExchange) {
  auto a = NewBlock("a"), b = NewBlock("b"), far = NewBlock("far");
  ASSERT_FALSE(raw_->Put(a));
  ASSERT_FALSE(raw_->Put(b));
  rem_->held[far->Cid().String()] = far;
  cid::Cid gone = NewBlock("gone")->Cid();

  auto s = New(bs_, rem_);
  // The hits b and a come first in key order. The misses far and gone then go to the exchange in
  // one request, which yields far; gone is left out without an error.
  EXPECT_EQ(Drain(s->GetBlocks(chan::Background(), {far->Cid(), b->Cid(), gone, a->Cid()})),
            (std::vector<cid::Cid>{b->Cid(), a->Cid(), far->Cid()}));
  EXPECT_EQ(rem_->asked, (std::vector<cid::Cid>{far->Cid(), gone}));

  // Without exchange the misses are dropped; an empty list closes at once.
  auto local = New(bs_, nullptr);
  EXPECT_EQ(Drain(local->GetBlocks(chan::Background(), {far->Cid(), b->Cid()})),
            std::vector<cid::Cid>{b->Cid()});
  EXPECT_TRUE(Drain(local->GetBlocks(chan::Background(), {})).empty());
  EXPECT_TRUE(Drain(local->GetBlocks(chan::Background(), {far->Cid(), gone})).empty());

  // A failing exchange listing ends the stream with a debug line.
  rem_->get_blocks_error = Error::New("no peers");
  std::vector<cid::Cid> got;
  // Draining happens inside the capture so that lines logged while the stream is being filled are
  // included.
  std::string log = log::testing::Stderr(
      [&] { got = Drain(s->GetBlocks(chan::Background(), {a->Cid(), far->Cid()})); });
  EXPECT_EQ(got, std::vector<cid::Cid>{a->Cid()});
  EXPECT_EQ(LogLines(log), (std::vector<std::string>{
                               "DEBUG blockservice Blockservice: Got data in datastore",
                               "DEBUG blockservice Error with GetBlocks: no peers"}));
}

TEST_F(BlockServiceTest, GetBlocksEndsWhenCancelledWhileABlockWaits) {
  auto a = NewBlock("a"), b = NewBlock("b");
  ASSERT_FALSE(raw_->Put(a));
  ASSERT_FALSE(raw_->Put(b));
  auto s = New(bs_, nullptr);
  auto [ctx, cancel] = chan::WithCancel(chan::Background());
  auto ch = s->GetBlocks(ctx, {a->Cid(), b->Cid()});
  cancel();
  // Nothing was received before the cancel, so block a must not be delivered. A Chan keeps queued
  // values readable after Close, so a stream that had already buffered a would fail here.
  EXPECT_FALSE(ch->Recv().has_value());
}

TEST_F(BlockServiceTest, DeleteAndClose) {
  auto s = New(bs_, rem_);
  auto a = NewBlock("a");
  ASSERT_TRUE(s->AddBlock(a).ok());
  ASSERT_FALSE(s->DeleteBlock(a));
  EXPECT_FALSE(*raw_->Has(a->Cid()));
  // Deleting a missing block gives the datastore's error, not the service's own ErrNotFound.
  EXPECT_EQ(s->DeleteBlock(a), datastore::ErrNotFound());
  rem_->close_error = Error::New("close broke");
  EXPECT_EQ(s->Close(), rem_->close_error);
  // Without an exchange there is no close error to pass on, so Close succeeds.
  EXPECT_FALSE(New(bs_, nullptr)->Close());
}

}  // namespace
}  // namespace vune::blockservice
