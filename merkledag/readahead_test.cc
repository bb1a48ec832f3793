#include "merkledag/readahead.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "blocks/blockstore/blockstore.h"
#include "blockservice/blockservice.h"
#include "datastore/testing/memds.h"
#include "vune-util/util.h"

namespace vune::merkledag {
namespace {

using datastore::testing::MemDatastore;

// What a TestBlockstore reports, and the switches the test turns; it
// outlives the store, which tells it when it is destroyed.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  // Gets wait while this is false.
  bool open = true;
  int started = 0;   // Gets begun
  int returned = 0;  // Gets that returned
  int active = 0, max_active = 0;
  // The Get of this identifier fails with "disk on fire".
  std::optional<cid::Cid> failing;
  // Blocks handed out are HookedBlocks: reading their data (which the
  // decoding does) enters the decode hook below.
  bool hook_decoding = false;
  int entered = 0;   // decodings begun
  int released = 0;  // decodings the test let finish
  int decoding = 0, max_decoding = 0;
  bool destroyed = false;

  void WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, pred);
  }
  template <class F>
  void Change(F f) {
    std::lock_guard<std::mutex> l(mu);
    f();
    cv.notify_all();
  }

  // A decoding waits until the test releases it, or until another decoding
  // runs beside it (which the test reports as a failure).
  void Decode() {
    std::unique_lock<std::mutex> l(mu);
    const int ticket = entered++;
    max_decoding = std::max(max_decoding, ++decoding);
    cv.notify_all();
    cv.wait(l, [&] { return released > ticket || max_decoding > 1; });
    --decoding;
  }
};

// A block whose data is read through the probe's decode hook.
class HookedBlock : public blocks::Block {
 public:
  HookedBlock(blocks::BlockPtr inner, std::shared_ptr<Probe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  cid::Cid Cid() override { return inner_->Cid(); }
  std::map<std::string, std::any> Loggable() override { return inner_->Loggable(); }
  multihash::Multihash Multihash() override { return inner_->Multihash(); }
  const std::string& RawData() override {
    probe_->Decode();
    return inner_->RawData();
  }
  std::string String() override { return inner_->String(); }

 private:
  blocks::BlockPtr inner_;
  std::shared_ptr<Probe> probe_;
};

// A blockstore over another that counts its Gets, holds them while the
// probe is closed, fails the probe's failing identifier and can hand out
// hooked blocks.
class TestBlockstore : public blockstore::Blockstore {
 public:
  TestBlockstore(blockstore::BlockstorePtr inner, std::shared_ptr<Probe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  ~TestBlockstore() override {
    probe_->Change([&] { probe_->destroyed = true; });
  }

  Result<std::shared_ptr<blockstore::CidChan>> AllKeysChan(chan::ContextPtr ctx) override {
    return inner_->AllKeysChan(std::move(ctx));
  }
  Error DeleteBlock(const cid::Cid& c) override { return inner_->DeleteBlock(c); }
  Result<bool> Has(const cid::Cid& c) override { return inner_->Has(c); }
  Error Put(const blocks::BlockPtr& b) override { return inner_->Put(b); }
  Error PutMany(const std::vector<blocks::BlockPtr>& bs) override { return inner_->PutMany(bs); }

  Result<blocks::BlockPtr> Get(const cid::Cid& c) override {
    bool fail = false, hook = false;
    {
      std::unique_lock<std::mutex> l(probe_->mu);
      ++probe_->started;
      probe_->max_active = std::max(probe_->max_active, ++probe_->active);
      probe_->cv.notify_all();
      probe_->cv.wait(l, [&] { return probe_->open; });
      fail = probe_->failing == c;
      hook = probe_->hook_decoding;
    }
    Result<blocks::BlockPtr> b =
        fail ? Result<blocks::BlockPtr>(Error::New("disk on fire")) : inner_->Get(c);
    if (b.ok() && hook) b = blocks::BlockPtr(std::make_shared<HookedBlock>(*b, probe_));
    probe_->Change([&] {
      --probe_->active;
      ++probe_->returned;
    });
    return b;
  }

 private:
  blockstore::BlockstorePtr inner_;
  std::shared_ptr<Probe> probe_;
};

// A DAG service that is not a dagService: Get passes through.
class ForwardingDAG : public DAGService {
 public:
  explicit ForwardingDAG(DAGServicePtr inner) : inner_(std::move(inner)) {}
  Result<cid::Cid> Add(const NodePtr& nd) override { return inner_->Add(nd); }
  std::shared_ptr<merkledag::Batch> Batch() override { return inner_->Batch(); }
  Result<NodePtr> Get(chan::ContextPtr ctx, const cid::Cid& c) override {
    return inner_->Get(std::move(ctx), c);
  }
  Result<LinkList> GetLinks(chan::ContextPtr ctx, const cid::Cid& c) override {
    return inner_->GetLinks(std::move(ctx), c);
  }
  std::shared_ptr<NodeOptionChan> GetMany(chan::ContextPtr ctx,
                                          std::vector<cid::Cid> keys) override {
    return inner_->GetMany(std::move(ctx), std::move(keys));
  }
  LinkServicePtr GetOfflineLinkService() override { return inner_->GetOfflineLinkService(); }
  Error Remove(const NodePtr& nd) override { return inner_->Remove(nd); }

 private:
  DAGServicePtr inner_;
};

cid::Cid V1(uint64_t codec, const multihash::Multihash& mh) {
  std::string bin;
  bin.push_back(1);
  bin.push_back(static_cast<char>(codec));
  Result<cid::Cid> c = cid::Cast(bin + mh.bytes());
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : cid::Cid();
}

class ReadAheadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  void SetUp() override { MakeServices(); }

  // A fresh store stack over the memory datastore; the test keeps only
  // what it names.
  void MakeServices() {
    store_ = std::make_shared<TestBlockstore>(inner_, probe_);
    dag_ = std::make_shared<dagService>(blockservice::New(store_, nullptr));
  }

  cid::Cid PutRaw(const cid::Cid& c, std::string data) {
    EXPECT_FALSE(inner_->Put(std::make_shared<blocks::BasicBlock>(std::move(data), c)));
    return c;
  }

  // Stores n small nodes, each linking to the one before.
  std::vector<cid::Cid> PutNodes(int n) {
    std::vector<cid::Cid> cids;
    NodePtr prev;
    for (int i = 0; i < n; ++i) {
      auto nd = std::make_shared<Node>();
      nd->SetData("node " + std::to_string(i));
      if (prev != nullptr) {
        EXPECT_FALSE(nd->AddNodeLink("prev", prev));
      }
      Result<cid::Cid> c = dag_->Add(nd);
      EXPECT_TRUE(c.ok());
      cids.push_back(*c);
      prev = nd;
    }
    return cids;
  }

  // Submits every identifier (taking results while the window is full) and
  // returns every result.
  static std::vector<ReadResult> ReadAll(ReadAhead& reads, const std::vector<cid::Cid>& cids) {
    std::vector<ReadResult> out;
    for (const cid::Cid& c : cids) {
      while (reads.Full()) out.push_back(*reads.Next());
      EXPECT_LE(reads.Outstanding(), reads.window());
      reads.Submit(c);
    }
    while (std::optional<ReadResult> r = reads.Next()) out.push_back(std::move(*r));
    return out;
  }

  std::shared_ptr<MemDatastore> mem_ = std::make_shared<MemDatastore>();
  blockstore::BlockstorePtr inner_ = blockstore::NewBlockstore(mem_);
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<TestBlockstore> store_;
  DAGServicePtr dag_;
};

TEST_F(ReadAheadTest, EveryIdentifierComesBackOnceWithGetsResult) {
  std::vector<cid::Cid> cids = PutNodes(300);
  const cid::Cid absent = cid::NewV0(util::Hash("absent"));
  const cid::Cid raw = PutRaw(V1(0x55, util::Hash("raw")), "raw");
  const cid::Cid junk = PutRaw(cid::NewV0(util::Hash("junk")), "\x0a\x05\x01");
  const cid::Cid badlink =
      PutRaw(cid::NewV0(util::Hash("badlink")), std::string("\x12\x04\x0a\x02\x12\x00", 6));
  const cid::Cid failing = PutRaw(cid::NewV0(util::Hash("failing")), "");
  Result<NodePtr> seventh = dag_->Get(chan::Background(), cids[7]);
  ASSERT_TRUE(seventh.ok());
  const cid::Cid v1node = PutRaw(V1(0x70, cids[7].hash()), (*seventh)->RawData());
  probe_->failing = failing;
  // Spread among the nodes, so that readers and the consumer both meet them.
  for (const cid::Cid& c : {absent, raw, junk, badlink, failing, v1node}) {
    cids.insert(cids.begin() + static_cast<long>(cids.size() / 2), c);
  }
  cids.push_back(cids[3]);  // submitted twice, comes back twice

  // The results Get gives, one after the other on this thread.
  std::map<std::string, std::vector<Result<NodePtr>>> want;
  for (const cid::Cid& c : cids) want[c.String()].push_back(dag_->Get(chan::Background(), c));

  struct Way {
    const char* name;
    bool forwarding;  // through a DAG service that is not a dagService
    ReadAhead::Options options;
  };
  const Way ways[] = {
      {"defaults", false, {}},
      {"the consumer alone", false, {.readers = 0}},
      {"four readers, one decoder", false, {.depth = 8, .decoders = 1, .readers = 4}},
      {"depth 1", false, {.depth = 1}},
      {"window 1", false, {.readers = 2, .window = 1}},
      {"another DAG service", true, {.readers = 3}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    DAGServicePtr dag = way.forwarding ? std::make_shared<ForwardingDAG>(dag_) : dag_;
    ReadAhead reads(dag, chan::Background(), way.options);
    std::vector<ReadResult> got = ReadAll(reads, cids);
    ASSERT_EQ(got.size(), cids.size());
    std::map<std::string, size_t> seen;
    for (ReadResult& r : got) {
      const std::string key = r.Cid.String();
      ASSERT_EQ(want.count(key), 1u) << key;
      const std::vector<Result<NodePtr>>& w = want[key];
      const size_t i = seen[key]++;
      ASSERT_LT(i, w.size()) << key << " came back too often";
      if (w[i].ok()) {
        ASSERT_TRUE(r.Node.ok()) << key << ": " << r.Node.error().message();
        EXPECT_EQ((*r.Node)->RawData(), (*w[i])->RawData()) << key;
        EXPECT_EQ((*r.Node)->Cid(), (*w[i])->Cid()) << key;
        EXPECT_EQ((*r.Node)->Data(), (*w[i])->Data()) << key;
      } else {
        ASSERT_FALSE(r.Node.ok()) << key;
        EXPECT_EQ(r.Node.error().message(), w[i].error().message()) << key;
        // Shared error values stay the same values.
        EXPECT_EQ(r.Node.error() == ErrNotFound(), w[i].error() == ErrNotFound()) << key;
      }
    }
    EXPECT_EQ(reads.Outstanding(), 0u);
  }
  // The error cases are what Get says they are.
  EXPECT_EQ(want[absent.String()][0].error(), ErrNotFound());
  EXPECT_EQ(want[raw.String()][0].error().message(), "unrecognized formatting type");
  EXPECT_EQ(want[failing.String()][0].error().message(),
            "Failed to get block for " + failing.String() + ": disk on fire");
  EXPECT_EQ(want[badlink.String()][0].error().message().rfind("Failed to decode", 0), 0u);
  EXPECT_EQ(want[junk.String()][0].error().message().rfind("The block referred to by", 0), 0u);
  EXPECT_TRUE(want[v1node.String()][0].ok());
}

TEST_F(ReadAheadTest, CloseWithReadsInFlightReturnsAtOnceAndEveryReaderEnds) {
  const std::vector<cid::Cid> cids = PutNodes(40);
  probe_->open = false;  // every Get waits
  std::weak_ptr<TestBlockstore> store = store_;
  {
    ReadAhead reads(dag_, chan::Background(), {.depth = 4, .readers = 3});
    for (const cid::Cid& c : cids) reads.Submit(c);
    // Submissions reach the readers in batches and wake them as they pile
    // up; the consumer asks for nothing, so only the three readers read.
    probe_->WaitUntil([&] { return probe_->started == 3; });
    // Close returns although three reads hang, and drops the rest.
    reads.Close();
    EXPECT_FALSE(reads.TryNext().has_value());
    EXPECT_FALSE(reads.Next().has_value());
    reads.Submit(cids[0]);  // does nothing after Close
    EXPECT_EQ(reads.Outstanding(), 0u);
  }
  // Only the readers hold the store now; it goes when the last one ends.
  store_.reset();
  dag_.reset();
  EXPECT_FALSE(store.expired());
  probe_->Change([&] { probe_->open = true; });
  probe_->WaitUntil([&] { return probe_->destroyed; });
  EXPECT_EQ(probe_->started, 3) << "a read started after Close";
  EXPECT_EQ(probe_->returned, 3);
}

TEST_F(ReadAheadTest, ReadsStayWithinTheDepthAndTheWindow) {
  const std::vector<cid::Cid> cids = PutNodes(200);
  // Reads held at the start: the window fills, and no more than the window
  // is ever submitted or read ahead of the consumer.
  probe_->open = false;
  ReadAhead reads(dag_, chan::Background(), {.depth = 3, .readers = 2, .window = 16});
  size_t submitted = 0;
  while (!reads.Full()) reads.Submit(cids[submitted++]);
  EXPECT_EQ(submitted, 16u);
  EXPECT_EQ(reads.Outstanding(), 16u);
  probe_->Change([&] { probe_->open = true; });
  size_t taken = 0;
  while (taken < cids.size()) {
    std::optional<ReadResult> r = reads.Next();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->Node.ok());
    ++taken;
    {
      std::lock_guard<std::mutex> l(probe_->mu);
      // Reads begun but not taken yet never exceed the window.
      EXPECT_LE(static_cast<size_t>(probe_->started) - taken, reads.window());
    }
    while (!reads.Full() && submitted < cids.size()) reads.Submit(cids[submitted++]);
  }
  EXPECT_FALSE(reads.Next().has_value());
  std::lock_guard<std::mutex> l(probe_->mu);
  EXPECT_EQ(probe_->started, 200);
  // Two readers and the consumer.
  EXPECT_LE(probe_->max_active, 3);
}

TEST_F(ReadAheadTest, OneDecoderAtMost) {
  constexpr int kBlocks = 24, kReaders = 4;
  const std::vector<cid::Cid> cids = PutNodes(kBlocks);
  probe_->hook_decoding = true;
  ReadAhead reads(dag_, chan::Background(), {.depth = 8, .decoders = 1, .readers = kReaders});
  for (const cid::Cid& c : cids) reads.Submit(c);
  ASSERT_FALSE(reads.Full());
  // Decoding i is held until no fetch is in progress: every other reader
  // then waits at the gate with a block of its own (or has nothing left to
  // read), and would be decoding beside it without a gate.
  for (int i = 0; i < kBlocks; ++i) {
    probe_->WaitUntil([&] {
      return probe_->max_decoding > 1 || (probe_->entered == i + 1 && probe_->active == 0 &&
                                          probe_->returned == probe_->started);
    });
    ASSERT_EQ(probe_->max_decoding, 1) << "two decodings at once";
    probe_->Change([&] { probe_->released = i + 1; });
  }
  int results = 0;
  while (std::optional<ReadResult> r = reads.Next()) {
    EXPECT_TRUE(r->Node.ok());
    ++results;
  }
  EXPECT_EQ(results, kBlocks);
  EXPECT_EQ(probe_->max_decoding, 1);
}

}  // namespace
}  // namespace vune::merkledag
