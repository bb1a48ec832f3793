/*
 * Runs the DAG service over an in-memory datastore and checks what it returns, what it reads and
 * which error it picks. The fixture stacks datastore, blockstore, block service and dagService, so
 * counters and injected errors on the datastore show what a service call did underneath. Nodes get
 * in either through Add and Batch, or raw under a chosen identifier when the bytes have to be
 * foreign or broken. Small wrappers hold a read back, pose as an online exchange, or count open
 * GetMany streams, for the cases that depend on timing or on the exchange.
 */
#include "merkledag/merkledag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include "blocks/blockstore/blockstore.h"
#include "chan/task.h"
#include "datastore/testing/memds.h"
#include "exchange/offline/offline.h"
#include "vune-util/util.h"

namespace vune::merkledag {
namespace {

using datastore::testing::MemDatastore;

NodePtr DataNode(std::string data) {
  auto n = std::make_shared<Node>();
  n->SetData(std::move(data));
  return n;
}

cid::Cid V1(uint64_t codec, const multihash::Multihash& mh) {
  std::string bin;
  bin.push_back(1);
  // Version and codec take one byte apiece, which holds for codecs below 128; the values used
  // here, 0x55 and 0x70, fit. A larger codec would need a multi-byte varint.
  bin.push_back(static_cast<char>(codec));
  auto c = cid::Cast(bin + mh.bytes());
  EXPECT_TRUE(c.ok());
  return *c;
}

// The number of threads of this process (the "Threads:" line of its status).
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 tests for the prefix alone. The prefix is 8 characters long, and stoi
    // skips the blanks between it and the number.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  // The fatal ASSERT macros need a function returning void, so the failure is recorded and 0
  // returned.
  ADD_FAILURE() << "no Threads line in /proc/self/status";
  return 0;
}

// Collects results until Recv yields nothing, which takes a closed queue. With a producer that
// never closes its queue this blocks for good, so a test that returns from here has also shown
// that the stream ends.
std::vector<NodeOption> Drain(const std::shared_ptr<NodeOptionChan>& ch) {
  std::vector<NodeOption> out;
  while (auto o = ch->Recv()) out.push_back(std::move(*o));
  return out;
}

// A blockstore whose Get waits for a signal before it answers.
class GatedBlockstore : public blockstore::Blockstore {
 public:
  explicit GatedBlockstore(blockstore::BlockstorePtr bs) : bs_(std::move(bs)) {}
  Result<std::shared_ptr<blockstore::CidChan>> AllKeysChan(chan::ContextPtr ctx) override {
    return bs_->AllKeysChan(std::move(ctx));
  }
  Error DeleteBlock(const cid::Cid& c) override { return bs_->DeleteBlock(c); }
  Result<blocks::BlockPtr> Get(const cid::Cid& c) override {
    // Get alone is held back. The other operations pass straight through, so nodes can be stored
    // while reads hang.
    open.Wait();
    return bs_->Get(c);
  }
  Result<bool> Has(const cid::Cid& c) override { return bs_->Has(c); }
  Error Put(const blocks::BlockPtr& b) override { return bs_->Put(b); }
  Error PutMany(const std::vector<blocks::BlockPtr>& bs) override { return bs_->PutMany(bs); }

  // Fired by the test. A thread that has entered Get stays blocked until then, so a test must fire
  // it before it ends.
  chan::Signal open;

 private:
  blockstore::BlockstorePtr bs_;
};

// An exchange that says it is online.
class OnlineExchange : public exchange::Interface {
 public:
  Error Close() override { return Error(); }
  Result<blocks::BlockPtr> GetBlock(chan::ContextPtr, const cid::Cid&) override {
    return blockstore::ErrNotFound();
  }
  Result<std::shared_ptr<exchange::BlockChan>> GetBlocks(chan::ContextPtr,
                                                         std::vector<cid::Cid>) override {
    // A queue closed before it is handed out: the reader sees the end at once, with no blocks and
    // no error.
    auto ch = std::make_shared<exchange::BlockChan>(0);
    ch->Close();
    return ch;
  }
  Error HasBlock(const blocks::BlockPtr&) override { return Error(); }
  bool IsOnline() override { return true; }
};

// Passes GetMany streams on through a task of its own and records how many
// are being read at once. A stream counts as read until its last result has
// been taken.
class CountingDAG : public DAGService {
 public:
  // Held through a shared pointer, because the forwarding task updates the counts and may still
  // run when the CountingDAG is gone.
  struct Counters {
    std::atomic<int> active{0};
    std::atomic<int> max_active{0};
    std::atomic<int> streams{0};
  };

  explicit CountingDAG(DAGServicePtr inner) : inner_(std::move(inner)) {}
  Result<cid::Cid> Add(const NodePtr& nd) override { return inner_->Add(nd); }
  std::shared_ptr<merkledag::Batch> Batch() override { return inner_->Batch(); }
  Result<NodePtr> Get(chan::ContextPtr ctx, const cid::Cid& c) override {
    return inner_->Get(std::move(ctx), c);
  }
  Result<LinkList> GetLinks(chan::ContextPtr ctx, const cid::Cid& c) override {
    return inner_->GetLinks(std::move(ctx), c);
  }
  LinkServicePtr GetOfflineLinkService() override { return inner_->GetOfflineLinkService(); }
  Error Remove(const NodePtr& nd) override { return inner_->Remove(nd); }
  std::shared_ptr<NodeOptionChan> GetMany(chan::ContextPtr ctx,
                                          std::vector<cid::Cid> keys) override {
    auto in = inner_->GetMany(ctx, keys);
    // Capacity 0 makes a send wait for its reader. With a buffer the task could finish, and lower
    // the active count, while results were still untaken.
    auto out = std::make_shared<NodeOptionChan>(0);
    int now = ++counters->active;
    int seen = counters->max_active.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once the
    // stored value is at least now: with now 2 and seen 1 it writes 2, but if another thread has
    // stored 3 meanwhile, seen becomes 3 and nothing is written.
    while (now > seen && !counters->max_active.compare_exchange_weak(seen, now)) {
    }
    ++counters->streams;
    // Captures a copy of the counters pointer rather than this, so the task does not depend on the
    // wrapper's lifetime.
    chan::StartTask([counters = counters, ctx, in, out]() {
      while (auto o = in->Recv()) {
        // A reader that has given up no longer takes results. Waiting on the context as well lets
        // the task leave, lower the count and close the queue instead of hanging in the send.
        if (!chan::SendOr(*out, std::move(*o), ctx->Done())) break;
      }
      // Before the close: the reader's next GetMany comes after it.
      --counters->active;
      out->Close();
    });
    return out;
  }

  const std::shared_ptr<Counters> counters = std::make_shared<Counters>();

 private:
  DAGServicePtr inner_;
};

class DAGServiceTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite.
  static void SetUpTestSuite() {
    Init();
    offline::Init();
  }

  // Stores raw bytes under an identifier, bypassing the DAG service.
  void PutRaw(const cid::Cid& c, std::string data) {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call means that
    // it succeeded, here and in the tests below. The block takes c as given, which lets a test
    // pair bytes with an identifier that does not match them.
    ASSERT_FALSE(bs_->Put(std::make_shared<blocks::BasicBlock>(std::move(data), c)));
  }

  // The members build on one another, and initialisation follows declaration order, so this order
  // has to stay. The block service gets no exchange: what is not in bs_ cannot come from
  // elsewhere.
  std::shared_ptr<MemDatastore> mem_ = std::make_shared<MemDatastore>();
  blockstore::BlockstorePtr bs_ = blockstore::NewBlockstore(mem_);
  blockservice::BlockServicePtr bserv_ = blockservice::New(bs_, nullptr);
  std::shared_ptr<dagService> dag_ = std::make_shared<dagService>(bserv_);
};

TEST_F(DAGServiceTest, AddThenGetReadsTheNodeBack) {
  auto child = DataNode("child");
  auto root = DataNode("root");
  // Linking encodes the child for its hash and size but stores nothing, so the child needs an Add
  // of its own. That Add may come after the root's, as below.
  ASSERT_FALSE(root->AddNodeLink("c", child));
  auto c = dag_->Add(root);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, root->Cid());
  ASSERT_TRUE(dag_->Add(child).ok());

  auto got = dag_->Get(chan::Background(), *c);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->RawData(), root->RawData());
  EXPECT_EQ((*got)->Data(), "root");
  EXPECT_EQ((*got)->Cid(), *c);

  auto links = dag_->GetLinks(chan::Background(), *c);
  ASSERT_TRUE(links.ok());
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].Name, "c");
  auto target = (*links)[0].GetNode(chan::Background(), *dag_);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ((*target)->Data(), "child");

  // The list of links was fetched earlier and is unaffected by the removal; following the link now
  // ends in the service's not-found error.
  ASSERT_FALSE(dag_->Remove(child));
  auto gone = (*links)[0].GetNode(chan::Background(), *dag_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), ErrNotFound());
}

TEST_F(DAGServiceTest, GetErrors) {
  auto absent = dag_->Get(chan::Background(), DataNode("absent")->Cid());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), ErrNotFound());
  EXPECT_EQ(absent.error().message(), "merkledag: not found");

  // Another codec: the block is read first, then refused.
  multihash::Multihash mh = util::Hash("raw");
  cid::Cid raw = V1(0x55, mh);
  PutRaw(raw, "raw");
  // The count before the call. One more read afterwards shows that the block was fetched before
  // its codec was refused.
  int gets = mem_->gets;
  auto r = dag_->Get(chan::Background(), raw);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unrecognized formatting type");
  EXPECT_EQ(mem_->gets, gets + 1);

  cid::Cid junk = cid::NewV0(util::Hash("junk"));
  // The length byte promises 5 bytes of data and one follows, so decoding runs out of input.
  PutRaw(junk, "\x0a\x05\x01");
  r = dag_->Get(chan::Background(), junk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "The block referred to by '" + junk.String() + "' was not a valid merkledag node");

  cid::Cid badlink = cid::NewV0(util::Hash("badlink"));
  // The explicit length of 6 keeps the closing zero byte, where a plain C string would end.
  // Without it the message would be cut short, and the test would meet a decoding error instead of
  // the bad link hash.
  PutRaw(badlink, std::string("\x12\x04\x0a\x02\x12\x00", 6));
  r = dag_->Get(chan::Background(), badlink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to decode Protocol Buffers: incorrectly formatted merkledag node: Link hash #0 "
            "is not valid multihash. multihash too short. must be > 3 bytes");

  // Makes datastore reads fail until it is cleared below. Unlike an absent block, such a failure
  // is reported with the identifier and the cause in its text.
  mem_->get_error = Error::New("disk on fire");
  r = dag_->Get(chan::Background(), junk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to get block for " + junk.String() + ": disk on fire");
  // The read comes before the codec check: a read failure wins over a
  // foreign codec.
  r = dag_->Get(chan::Background(), raw);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to get block for " + raw.String() + ": disk on fire");
  mem_->get_error = Error();
  // Absence wins over a foreign codec too, since there is no block whose codec could be judged.
  r = dag_->Get(chan::Background(), V1(0x55, util::Hash("absent raw")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrNotFound());
}

// Every operation of a service over no block service fails with one error
// instead of reaching through the missing block service.
TEST_F(DAGServiceTest, ServiceWithoutBlockService) {
  auto nil = std::make_shared<dagService>(nullptr);
  auto nd = DataNode("x");
  EXPECT_EQ(nil->Get(chan::Background(), nd->Cid()).error().message(), "dagService is nil");
  EXPECT_EQ(nil->GetLinks(chan::Background(), nd->Cid()).error().message(), "dagService is nil");
  EXPECT_EQ(nil->Add(nd).error().message(), "dagService is nil");
  EXPECT_EQ(nil->Remove(nd).message(), "dagService is nil");

  // One error result, then the queue is closed, whether or not keys were
  // asked for.
  for (const auto& keys : {std::vector<cid::Cid>{}, std::vector<cid::Cid>{nd->Cid(), nd->Cid()}}) {
    auto got = Drain(nil->GetMany(chan::Background(), keys));
    ASSERT_EQ(got.size(), 1u) << keys.size() << " keys";
    EXPECT_EQ(got[0].Node, nullptr);
    EXPECT_EQ(got[0].Err.message(), "dagService is nil");
  }

  EXPECT_EQ(nil->GetOfflineLinkService().get(), nil.get());

  auto batch = nil->Batch();
  // Adding succeeds because the batch just collects nodes. The missing block service shows at
  // Commit, which empties the batch even though it fails.
  ASSERT_FALSE(batch->Add(nd, nullptr));
  EXPECT_EQ(batch->Commit().message(), "dagService is nil");
  EXPECT_EQ(batch->count(), 0u);
  EXPECT_EQ(batch->size(), 0);
}

TEST_F(DAGServiceTest, NodeKeepsTheIdentifierItWasRequestedUnder) {
  auto n = DataNode("payload");
  std::string bytes = n->RawData();
  // 0x70 is 112, the codec of nodes, so Get accepts this identifier. Cid() then builds a version-0
  // identifier from the multihash, and the version asked for is not seen again.
  cid::Cid v1 = V1(0x70, n->Multihash());
  PutRaw(v1, bytes);
  auto got = dag_->Get(chan::Background(), v1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->Cid(), n->Cid());  // version 0 of the same multihash
  EXPECT_EQ((*got)->Cid().version(), 0u);

  // Stored under an identifier that is not its hash: kept, not recomputed.
  cid::Cid other = cid::NewV0(util::Hash("other"));
  PutRaw(other, bytes);
  got = dag_->Get(chan::Background(), other);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->Cid(), other);
}

TEST_F(DAGServiceTest, GetManyResults) {
  auto a = DataNode("a"), b = DataNode("b");
  ASSERT_TRUE(dag_->Add(a).ok());
  ASSERT_TRUE(dag_->Add(b).ok());

  auto empty = dag_->GetMany(chan::Background(), {});
  EXPECT_EQ(empty->capacity(), 0u);
  EXPECT_TRUE(Drain(empty).empty());

  auto all = dag_->GetMany(chan::Background(), {b->Cid(), a->Cid()});
  // The queue has room for one result per key, 2 here and 0 for the empty request above.
  EXPECT_EQ(all->capacity(), 2u);
  auto got = Drain(all);
  ASSERT_EQ(got.size(), 2u);
  // Results come in the order of the request, b before a, not in the order of adding.
  EXPECT_EQ(got[0].Node->Data(), "b");
  EXPECT_EQ(got[1].Node->Cid(), a->Cid());
  EXPECT_FALSE(got[1].Err);

  // The node that was found is delivered first; the absent one then shows as a single error
  // without a node.
  got = Drain(dag_->GetMany(chan::Background(), {a->Cid(), DataNode("absent")->Cid()}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Node->Data(), "a");
  EXPECT_EQ(got[1].Node, nullptr);
  EXPECT_EQ(got[1].Err.message(), "failed to fetch all nodes");

  // Another codec, or bytes that do not decode, end the stream.
  cid::Cid raw = V1(0x55, util::Hash("raw"));
  PutRaw(raw, "raw");
  cid::Cid junk = cid::NewV0(util::Hash("junk"));
  PutRaw(junk, "\x0a\x05\x01");
  got = Drain(dag_->GetMany(chan::Background(), {a->Cid(), raw, b->Cid()}));
  ASSERT_EQ(got.size(), 2u);
  // 85 is 0x55 in decimal. GetMany words its errors differently from Get, which says "unrecognized
  // formatting type" for the same block, so both texts are pinned.
  EXPECT_EQ(got[1].Err.message(), "unrecognized object type: 85");
  got = Drain(dag_->GetMany(chan::Background(), {junk, a->Cid()}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Err.message(),
            "incorrectly formatted merkledag node: Unmarshal failed. unexpected EOF");
}

TEST_F(DAGServiceTest, GetManyReportsCancellation) {
  auto a = DataNode("a");
  ASSERT_TRUE(dag_->Add(a).ok());
  // With the store held shut no node can arrive, which leaves cancellation as the one possible
  // outcome.
  auto gated = std::make_shared<GatedBlockstore>(bs_);
  auto dag = std::make_shared<dagService>(blockservice::New(gated, nullptr));
  auto [ctx, cancel] = chan::WithCancel(chan::Background());
  auto ch = dag->GetMany(ctx, {a->Cid()});
  cancel();
  // Drained before the gate opens: GetMany has to report the cancellation and close its queue
  // while the read is still stuck. Firing first would let the node race the cancellation.
  auto got = Drain(ch);
  gated->open.Fire();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Err, chan::ErrCanceled());
}

TEST_F(DAGServiceTest, FetchGraphReadsEveryNodeOnce) {
  // root -> x, y; x -> shared; y -> shared.
  auto shared = DataNode("shared");
  auto x = DataNode("x"), y = DataNode("y"), root = DataNode("root");
  ASSERT_FALSE(x->AddNodeLink("s", shared));
  ASSERT_FALSE(y->AddNodeLink("s", shared));
  ASSERT_FALSE(root->AddNodeLink("x", x));
  ASSERT_FALSE(root->AddNodeLink("y", y));
  for (const auto& n : {shared, x, y, root}) ASSERT_TRUE(dag_->Add(n).ok());

  int gets = mem_->gets;
  EXPECT_FALSE(FetchGraph(chan::Background(), root->Cid(), dag_));
  // Four reads for root, x, y and shared. Following both paths to shared without remembering it
  // would make five.
  EXPECT_EQ(mem_->gets, gets + 4);

  gets = mem_->gets;
  EXPECT_FALSE(FetchGraph(chan::Background(), shared->Cid(), dag_));
  EXPECT_EQ(mem_->gets, gets + 1);

  // Never added. The parent can still link to it, as a link needs just its hash and size.
  auto lost = DataNode("lost");
  auto parent = DataNode("parent");
  ASSERT_FALSE(parent->AddNodeLink("l", lost));
  ASSERT_TRUE(dag_->Add(parent).ok());
  EXPECT_EQ(FetchGraph(chan::Background(), parent->Cid(), dag_).message(),
            "failed to fetch all nodes");
  // A missing start node gives the plain not-found error, whereas a missing child above gives the
  // text of a failed GetMany.
  EXPECT_EQ(FetchGraph(chan::Background(), lost->Cid(), dag_), ErrNotFound());
}

TEST_F(DAGServiceTest, WalkAsksVisitForEveryLinkAndStopsOnCancellation) {
  auto a = DataNode("a"), b = DataNode("b"), root = DataNode("root");
  // Linked as b, then a, so that the order seen by visit below comes from sorting by name and not
  // from insertion.
  ASSERT_FALSE(root->AddNodeLink("b", b));
  ASSERT_FALSE(root->AddNodeLink("a", a));
  for (const auto& n : {a, b, root}) ASSERT_TRUE(dag_->Add(n).ok());

  // visit refusing a child keeps it unread.
  std::vector<cid::Cid> asked;
  int gets = mem_->gets;
  EXPECT_FALSE(EnumerateChildrenAsync(chan::Background(), dag_, root->Cid(),
                                      [&](const cid::Cid& c) {
                                        asked.push_back(c);
                                        return c == a->Cid();
                                      }));
  EXPECT_EQ(asked, (std::vector<cid::Cid>{a->Cid(), b->Cid()}));  // link order
  // Two reads: the root and the accepted child a.
  EXPECT_EQ(mem_->gets, gets + 2);

  auto [ctx, cancel] = chan::WithCancel(chan::Background());
  cancel();
  // The context is cancelled before the walk starts, so accepting every child does not turn the
  // result into success.
  EXPECT_EQ(EnumerateChildrenAsync(ctx, dag_, root->Cid(), [](const cid::Cid&) { return true; }),
            chan::ErrCanceled());
}

TEST_F(DAGServiceTest, WideGraphCompletesWithTwoWorkers) {
  // A root with 10,000 children, each with a child of its own: 10,000 lists
  // of children for the fetch task.
  constexpr int kWide = 10000;
  auto root = std::make_shared<Node>();
  std::vector<NodePtr> all;
  for (int i = 0; i < kWide; ++i) {
    auto leaf = DataNode("leaf " + std::to_string(i));
    auto mid = DataNode("mid " + std::to_string(i));
    // The leaf must be linked before mid is linked into the root. The root records mid's hash at
    // that moment, and a later change to mid would leave that link pointing at a node that is
    // never stored.
    ASSERT_FALSE(mid->AddNodeLink("leaf", leaf));
    ASSERT_FALSE(root->AddNodeLink(std::to_string(i), mid));
    all.push_back(leaf);
    all.push_back(mid);
  }
  all.push_back(root);
  auto batch = dag_->Batch();
  for (const auto& n : all) ASSERT_FALSE(batch->Add(n, nullptr));
  ASSERT_FALSE(batch->Commit());

  auto counting = std::make_shared<CountingDAG>(dag_);
  cid::Set seen;
  // Taken after the commit, so threads started while storing the nodes are not charged to the
  // walk.
  const int threads_before = ThreadCount();
  EXPECT_FALSE(EnumerateChildrenAsync(chan::Background(), counting, root->Cid(),
                                      [&](const cid::Cid& c) { return seen.Visit(c); }, 2));
  // 10,000 mids and 10,000 leaves. The root is missing from the set because visit is asked about
  // children, not about the starting node.
  EXPECT_EQ(seen.Len(), static_cast<size_t>(2 * kWide));
  // One stream for the root's children and one for each mid's single leaf, 10,001 in all. Leaves
  // have no links and open none.
  EXPECT_EQ(counting->counters->streams.load(), kWide + 1);
  EXPECT_LE(counting->counters->max_active.load(), 2);
  // Task threads stay alive, idle, once made, so the count after the walk
  // bounds how many ran at once: the fetch task and, per worker, the worker,
  // its GetMany task, the block service's task and the counting task, with
  // room for threads still on their way back to idle. Nowhere near one per
  // list of children.
  EXPECT_LT(ThreadCount() - threads_before, 64);
}

TEST_F(DAGServiceTest, BatchCommitsOncePastMaxSize) {
  // Data of 4194299 bytes encodes to 0x0a, a 4-byte length and the data:
  // 4 MiB. Two of them total exactly 8 MiB.
  auto half1 = DataNode(std::string(4194299, 'a'));
  auto half2 = DataNode(std::string(4194299, 'b'));
  // The length 4194299 needs 4 bytes as a varint, since 3 bytes of 7 bits reach 2097151. That
  // gives 1 + 4 + 4194299 = 4194304.
  ASSERT_EQ(half1->RawData().size(), 4194304u);
  auto batch = dag_->Batch();
  EXPECT_EQ(batch->MaxSize, 8388608);
  cid::Cid c;
  ASSERT_FALSE(batch->Add(half1, &c));
  EXPECT_EQ(c, half1->Cid());
  ASSERT_FALSE(batch->Add(half2, nullptr));
  // Reaching MaxSize exactly does not commit; the total has to go past it.
  EXPECT_EQ(batch->size(), 8388608);
  EXPECT_EQ(batch->count(), 2u);
  EXPECT_EQ(mem_->size(), 0u);  // not committed

  auto tiny = DataNode("x");
  // This node encodes to 3 bytes, which takes the total to 8388611 and triggers the commit. The
  // node that crosses the limit goes out with the others, hence 3 stored entries and one commit.
  ASSERT_FALSE(batch->Add(tiny, &c));
  EXPECT_EQ(c, tiny->Cid());
  EXPECT_EQ(batch->size(), 0);
  EXPECT_EQ(batch->count(), 0u);
  EXPECT_EQ(mem_->size(), 3u);
  EXPECT_EQ(mem_->commits, 1);
}

TEST_F(DAGServiceTest, FailedCommitEmptiesTheBatch) {
  mem_->commit_error = Error::New("commit broke");
  auto batch = dag_->Batch();
  ASSERT_FALSE(batch->Add(DataNode("a"), nullptr));
  EXPECT_EQ(batch->Commit(), mem_->commit_error);
  EXPECT_EQ(batch->count(), 0u);
  mem_->commit_error = Error();
  // The batch is empty by now, and committing nothing succeeds.
  ASSERT_FALSE(batch->Commit());
  EXPECT_EQ(mem_->size(), 0u);  // the failed nodes are not tried again
}

TEST_F(DAGServiceTest, OfflineLinkService) {
  // Without an exchange, or with an offline one as below, the service already works offline and
  // hands itself out.
  EXPECT_EQ(dag_->GetOfflineLinkService().get(), dag_.get());
  auto with_offline = std::make_shared<dagService>(
      blockservice::New(bs_, std::make_shared<offline::offlineExchange>(bs_)));
  EXPECT_EQ(with_offline->GetOfflineLinkService().get(), with_offline.get());

  auto online = std::make_shared<dagService>(
      blockservice::New(bs_, std::make_shared<OnlineExchange>()));
  auto ls = online->GetOfflineLinkService();
  auto* other = dynamic_cast<dagService*>(ls.get());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, online.get());
  // Both services share one blockstore, so the offline one sees what is stored locally; just the
  // exchange is replaced.
  EXPECT_EQ(other->Blocks->Blockstore, bs_);
  EXPECT_NE(dynamic_cast<offline::offlineExchange*>(other->Blocks->Exchange.get()), nullptr);
}

}  // namespace
}  // namespace vune::merkledag
