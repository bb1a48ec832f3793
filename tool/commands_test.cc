// The two commands in-process, over an in-memory datastore: the cases that
// a repository on disk cannot show (no blocks at all, a listing that cannot
// start), the lost-pin visit order and how often lost-pins reads a block.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "blocks/blockstore/blockstore.h"
#include "blockservice/blockservice.h"
#include "datastore/testing/memds.h"
#include "merkledag/merkledag.h"
#include "pin/internal/pb/header.h"
#include "pin/pin.h"
#include "tool/contentstat.h"
#include "tool/driver.h"
#include "tool/lostpins.h"
#include "vune-util/util.h"

namespace vune::tool {
namespace {

// A pinner with fixed sets; the commands only read them.
class FixedPinner : public pin::Pinner {
 public:
  std::vector<cid::Cid> recursive, direct;

  Result<std::vector<pin::Pinned>> CheckIfPinned(const std::vector<cid::Cid>&) override { return Unused(); }
  std::vector<cid::Cid> DirectKeys() override { return direct; }
  Error Flush() override { return Unused(); }
  std::vector<cid::Cid> InternalPins() override { return {}; }
  Result<pin::PinState> IsPinned(const cid::Cid&) override { return Unused(); }
  Result<pin::PinState> IsPinnedWithType(const cid::Cid&, pin::PinMode) override { return Unused(); }
  Error Pin(chan::ContextPtr, const merkledag::NodePtr&, bool) override { return Unused(); }
  void PinWithMode(const cid::Cid&, pin::PinMode) override {}
  std::vector<cid::Cid> RecursiveKeys() override { return recursive; }
  void RemovePinWithMode(const cid::Cid&, pin::PinMode) override {}
  Error Unpin(chan::ContextPtr, const cid::Cid&, bool) override { return Unused(); }

 private:
  static Error Unused() { return Error::New("not used by the commands"); }
};

// A blockstore over another that counts the Gets of each identifier; Gets
// come from the read-ahead's threads too.
class CountingBlockstore : public blockstore::Blockstore {
 public:
  explicit CountingBlockstore(blockstore::BlockstorePtr inner) : inner_(std::move(inner)) {}
  Result<std::shared_ptr<blockstore::CidChan>> AllKeysChan(chan::ContextPtr ctx) override {
    return inner_->AllKeysChan(std::move(ctx));
  }
  Error DeleteBlock(const cid::Cid& c) override { return inner_->DeleteBlock(c); }
  Result<blocks::BlockPtr> Get(const cid::Cid& c) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++gets_[c.String()];
    }
    return inner_->Get(c);
  }
  Result<bool> Has(const cid::Cid& c) override { return inner_->Has(c); }
  Error Put(const blocks::BlockPtr& b) override { return inner_->Put(b); }
  Error PutMany(const std::vector<blocks::BlockPtr>& bs) override { return inner_->PutMany(bs); }

  std::map<std::string, int> Gets() {
    std::lock_guard<std::mutex> l(mu_);
    return gets_;
  }

 private:
  blockstore::BlockstorePtr inner_;
  std::mutex mu_;
  std::map<std::string, int> gets_;
};

class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitAll(); }

  void SetUp() override {
    mem_ = std::make_shared<datastore::testing::MemDatastore>();
    counting_ = std::make_shared<CountingBlockstore>(blockstore::NewBlockstore(mem_));
    bs_ = counting_;
    dag_ = std::make_shared<merkledag::dagService>(blockservice::New(bs_, nullptr));
  }

  merkledag::NodePtr Add(std::string data, const std::vector<merkledag::NodePtr>& links = {}) {
    auto n = std::make_shared<merkledag::Node>();
    n->SetData(std::move(data));
    for (const auto& l : links) EXPECT_FALSE(n->AddNodeLink("", l));
    EXPECT_TRUE(dag_->Add(n).ok());
    return n;
  }

  static std::string Header(uint32_t version, std::optional<uint32_t> fanout) {
    pin::pb::SetFields f;
    f.Version = version;
    f.Fanout = fanout;
    const std::string enc = pin::pb::MarshalSetFields(f);
    return std::string(1, static_cast<char>(enc.size())) + enc;
  }

  std::shared_ptr<datastore::testing::MemDatastore> mem_;
  std::shared_ptr<CountingBlockstore> counting_;
  blockstore::BlockstorePtr bs_;
  merkledag::DAGServicePtr dag_;
  FixedPinner pinner_;
};

TEST_F(Commands, ContentStatWithoutBlocks) {
  testing::internal::CaptureStdout();
  PrintObjectInfos(*bs_, dag_, pinner_);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string t = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? [+-]\d{4} \S+)";
  const std::regex want(t + ": started processing keys...\n" + t +
                        ": initial key gathering complete, now finding graph roots.\n" + t +
                        ": root selection complete, classifying resulting objects\n" + t +
                        ": classification complete, sorting output...\n"
                        "Hash                  Type\tSize\tPinned\\(recursively\\)\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST_F(Commands, DirectoryPreviewThatCannotBeRead) {
  // A directory root that cannot be read again for its preview gets the
  // error line in place of the preview; other rows are printed as they are.
  const cid::Cid gone = cid::NewV0(util::Hash("directory no longer stored"));
  auto file = Add("f");
  const std::vector<ObjectInfo> rows = {{gone, "unixfs-Directory", 12, true},
                                        {file->Cid(), "unknown", 3, false}};
  testing::internal::CaptureStdout();
  OutputObjectInfos(*dag_, rows);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Hash                  Type\tSize\tPinned(recursively)\n" + gone.String() +
                " unixfs-Directory\t12\ttrue\n"
                "Error fetching node:  merkledag: not found\n" +
                file->Cid().String() + " unknown\t3\tfalse\n");
}

TEST_F(Commands, ListingThatCannotStart) {
  mem_->query_error = Error::New("query refused");
  Result<std::vector<cid::Cid>> lost = FindMaybeLostPins(*bs_, dag_, pinner_);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error() == mem_->query_error);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // content-stat ends the process with the error's message, and nothing
  // else, on standard output (sent to standard error here, where the death
  // test looks) and status 1.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        PrintObjectInfos(*bs_, dag_, pinner_);
      },
      ::testing::ExitedWithCode(1), "^query refused\n$");
}

TEST_F(Commands, ProcessObjectVisitsEachObjectOnce) {
  auto item_a = Add("a"), item_b = Add("b"), item_c = Add("c");
  // bottom: a pin-set object listing c; it is reached twice, through both
  // buckets of top, and examined once.
  auto bottom = Add(Header(1, 0), {item_c});
  auto top = Add(Header(1, 2), {bottom, bottom, item_a});
  auto other = Add(Header(1, std::nullopt), {item_b});
  cid::Set seen, pinned, missing;
  pinned.Add(item_a->Cid());
  ASSERT_FALSE(ProcessObject(*dag_, top->Cid(), seen, pinned, missing));
  EXPECT_EQ(seen.Len(), 2u);  // top and bottom
  EXPECT_TRUE(missing.Has(item_c->Cid()));
  EXPECT_EQ(missing.Len(), 1u);  // item_a is pinned
  // Already seen: nothing is read again.
  const int gets = mem_->gets;
  ASSERT_FALSE(ProcessObject(*dag_, bottom->Cid(), seen, pinned, missing));
  EXPECT_EQ(mem_->gets, gets);
  ASSERT_FALSE(ProcessObject(*dag_, other->Cid(), seen, pinned, missing));
  EXPECT_TRUE(missing.Has(item_b->Cid()));
  // An absent block is marked seen and skipped.
  cid::Cid absent = cid::NewV0(util::Hash("not stored"));
  ASSERT_FALSE(ProcessObject(*dag_, absent, seen, pinned, missing));
  EXPECT_TRUE(seen.Has(absent));
  EXPECT_EQ(missing.Len(), 2u);
}

TEST_F(Commands, PinSetObjectsListedAndReachedAsBucketsAreExaminedOnce) {
  auto item_a = Add("a"), item_b = Add("b"), item_x = Add("x");
  auto bottom = Add(Header(1, 0), {item_b});       // every link an item
  auto top = Add(Header(1, 1), {bottom, item_a});  // bucket bottom, item a
  auto plain = Add("no pin-set object");
  // What the read of bottom would give if its block named x instead: were
  // bottom examined a second time, x would be reported.
  auto changed = std::make_shared<merkledag::Node>();
  changed->SetData(Header(1, 0));
  ASSERT_FALSE(changed->AddNodeLink("", item_x));
  auto listed = [](const merkledag::NodePtr& n) { return Result<merkledag::NodePtr>(n); };
  const cid::Set pinned;
  const std::string a = item_a->Cid().String(), b = item_b->Cid().String();
  auto texts = [](const cid::Set& set) {
    std::multiset<std::string> out;
    for (const cid::Cid& c : set.Keys()) out.insert(c.String());
    return out;
  };

  {
    SCOPED_TRACE("listed first, then reached as a bucket");
    cid::Set seen, missing;
    // A listed block that is no pin-set object is not remembered.
    ASSERT_FALSE(ProcessListed(*dag_, plain->Cid(), listed(plain), seen, pinned, missing));
    EXPECT_EQ(seen.Len(), 0u);
    ASSERT_FALSE(ProcessListed(*dag_, bottom->Cid(), listed(bottom), seen, pinned, missing));
    ASSERT_FALSE(ProcessListed(*dag_, top->Cid(), listed(top), seen, pinned, missing));
    EXPECT_EQ(counting_->Gets().count(bottom->Cid().String()), 0u) << "bottom read again";
    ASSERT_FALSE(ProcessListed(*dag_, bottom->Cid(), listed(changed), seen, pinned, missing));
    EXPECT_EQ(texts(missing), (std::multiset<std::string>{a, b}));
    EXPECT_EQ(seen.Len(), 2u);  // top and bottom
  }
  {
    SCOPED_TRACE("reached as a bucket, then listed");
    cid::Set seen, missing;
    ASSERT_FALSE(ProcessListed(*dag_, top->Cid(), listed(top), seen, pinned, missing));
    EXPECT_EQ(counting_->Gets()[bottom->Cid().String()], 1);
    ASSERT_FALSE(ProcessListed(*dag_, bottom->Cid(), listed(changed), seen, pinned, missing));
    EXPECT_EQ(texts(missing), (std::multiset<std::string>{a, b}));
  }
  {
    SCOPED_TRACE("an unreadable listed block");
    cid::Set seen, missing;
    ASSERT_FALSE(ProcessListed(*dag_, top->Cid(), merkledag::ErrNotFound(), seen, pinned, missing));
    EXPECT_EQ(seen.Len(), 0u);
    EXPECT_EQ(missing.Len(), 0u);
  }
}

TEST_F(Commands, LostPinsReadsABlockAtMostTwice) {
  // Chains of pin-set objects whose buckets are listed too, beside plain
  // blocks and empty buckets (the empty node, which many objects share).
  auto empty = Add("");
  std::vector<merkledag::NodePtr> items;
  merkledag::NodePtr chain = Add(Header(1, 1), {empty});
  for (int i = 0; i < 300; ++i) {
    items.push_back(Add("item " + std::to_string(i)));
    if (i % 3 == 0) Add("plain " + std::to_string(i));
    chain = Add(Header(1, 2), {chain, empty, items.back()});
  }
  for (int i = 0; i < 300; i += 2) pinner_.direct.push_back(items[i]->Cid());
  Result<std::vector<cid::Cid>> lost = FindMaybeLostPins(*bs_, dag_, pinner_);
  ASSERT_TRUE(lost.ok());
  std::multiset<std::string> got, want;
  for (const cid::Cid& c : *lost) got.insert(c.String());
  for (int i = 1; i < 300; i += 2) want.insert(items[i]->Cid().String());
  EXPECT_EQ(got, want);
  const std::map<std::string, int> gets = counting_->Gets();
  for (const auto& [c, n] : gets) EXPECT_LE(n, 2) << c;
  // Every block was listed and read at least once.
  EXPECT_EQ(gets.size(), 300u + 100u + 301u + 1u);
}

}  // namespace
}  // namespace vune::tool
