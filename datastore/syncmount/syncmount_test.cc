#include "datastore/syncmount/syncmount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "datastore/testing/memds.h"

namespace vune::syncmount {
namespace {

using datastore::NewKey;
using datastore::testing::DrainKeys;
using datastore::testing::MemDatastore;
using datastore::testing::PlainDatastore;

struct Repo {
  std::shared_ptr<MemDatastore> blocks = std::make_shared<MemDatastore>();
  std::shared_ptr<MemDatastore> rest = std::make_shared<MemDatastore>();
  std::shared_ptr<Datastore> ds = New({{NewKey("/blocks"), blocks}, {NewKey("/"), rest}});
};

TEST(Mount, KeysReachTheFirstCoveringMountRelativeToIt) {
  Repo r;
  struct Case {
    const char* key;
    MemDatastore* store;
    // The key the store must see. The prefix is matched and cut as text, not by path element, so
    // "/blocksX" lands in blocks as "/X", and "/blocks" itself leaves the root key "/".
    const char* inner;
  } cases[] = {
      {"/blocks/CIQAB7XYZ", r.blocks.get(), "/CIQAB7XYZ"},
      {"/local/pins", r.rest.get(), "/local/pins"},
      {"/blocksX", r.blocks.get(), "/X"},
      {"/blocks", r.blocks.get(), "/"},
  };
  for (const auto& c : cases) {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the write
    // succeeded.
    ASSERT_FALSE(r.ds->Put(NewKey(c.key), std::string(c.key)));
    EXPECT_EQ(c.store->At(c.inner), c.key) << c.key;
    EXPECT_EQ(r.ds->Get(NewKey(c.key))->bytes(), c.key);
    EXPECT_TRUE(*r.ds->Has(NewKey(c.key)));
  }
  // The other order: every key reaches the "/" mount.
  auto a = std::make_shared<MemDatastore>(), b = std::make_shared<MemDatastore>();
  auto swapped = New({{NewKey("/"), a}, {NewKey("/blocks"), b}});
  ASSERT_FALSE(swapped->Put(NewKey("/blocks/X"), std::string("v")));
  EXPECT_TRUE(a->Contains("/blocks/X"));
  EXPECT_EQ(b->size(), 0u);
}

// With "/blocks" as the sole mount, "/x" has no store. Writing is an error of its own, while
// reading and deleting answer as for an absent key and Has gives false without an error.
TEST(Mount, UncoveredKeys) {
  auto blocks = std::make_shared<MemDatastore>();
  auto ds = New({{NewKey("/blocks"), blocks}});
  EXPECT_TRUE(ds->Put(NewKey("/x"), std::string("v")) == ErrNoMount());
  EXPECT_EQ(ErrNoMount().message(), "no datastore mounted for this key");
  EXPECT_TRUE(ds->Get(NewKey("/x")).error() == datastore::ErrNotFound());
  EXPECT_TRUE(ds->Delete(NewKey("/x")) == datastore::ErrNotFound());
  auto has = ds->Has(NewKey("/x"));
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  query::Query q;
  // Nothing but the prefix is set, so the query passes the check of its form and fails on the
  // missing mount instead.
  q.Prefix = "/x";
  EXPECT_EQ(ds->Query(q).error().message(), "mount only supports listing a mount point");
  auto batch = ds->Batch();
  ASSERT_TRUE(batch.ok());
  // Making the batch succeeds even so; the uncovered key is refused when it is put, and with a
  // different error than the direct Put gives.
  EXPECT_TRUE((*batch)->Put(NewKey("/x"), std::string("v")) == datastore::ErrBatchUnsupported());
}

TEST(Mount, ListingCoversOneMountAndPutsThePrefixBack) {
  Repo r;
  ASSERT_FALSE(r.ds->Put(NewKey("/blocks/AAA"), std::string("1")));
  ASSERT_FALSE(r.ds->Put(NewKey("/blocks/BBB"), std::string("2")));
  ASSERT_FALSE(r.ds->Put(NewKey("/local/pins"), std::string("3")));
  query::Query q;
  q.Prefix = "/blocks";
  q.KeysOnly = true;
  auto res = r.ds->Query(q);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->Query().Prefix, "/blocks");
  // The store itself holds "/AAA" and "/BBB". It lists in byte order, which is why an exact
  // sequence can be compared.
  EXPECT_EQ(DrainKeys(*res), (std::vector<std::string>{"/blocks/AAA", "/blocks/BBB"}));
  // Both spellings select the "/" mount. The two block keys must stay out, since a listing does
  // not merge the mounts.
  for (const char* prefix : {"", "/"}) {
    q.Prefix = prefix;
    res = r.ds->Query(q);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(DrainKeys(*res), (std::vector<std::string>{"/local/pins"})) << prefix;
  }
}

// A store whose listing yields the given key texts as they are, whatever
// their form (a store written by another program may list anything).
class RawListing : public datastore::Datastore {
 public:
  explicit RawListing(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  Error Put(const datastore::Key&, datastore::Value) override { return Error(); }
  Result<datastore::Value> Get(const datastore::Key&) override { return datastore::ErrNotFound(); }
  Result<bool> Has(const datastore::Key&) override { return false; }
  Error Delete(const datastore::Key&) override { return datastore::ErrNotFound(); }
  Result<query::ResultsPtr> Query(query::Query q) override {
    std::vector<query::Result> results;
    for (const std::string& k : keys_) results.emplace_back(k, query::Value());
    return query::ResultsFromSource(
        std::move(q), std::make_shared<datastore::testing::ListSource>(std::move(results)));
  }

 private:
  std::vector<std::string> keys_;
};

TEST(Mount, ListedKeysComeBackAsTheMountPrefixsChild) {
  const std::vector<std::string> listed = {"/", "/x", "x//y/", "/a/../b", "/blocks"};
  struct Case {
    const char* mount;
    std::vector<std::string> want;
  } cases[] = {
      {"/blocks", {"/blocks", "/blocks/x", "/blocks/x/y", "/blocks/b", "/blocks/blocks"}},
      {"/", {"/", "/x", "/x/y", "/b", "/blocks"}},
  };
  for (const Case& c : cases) {
    auto ds = New({{NewKey(c.mount), std::make_shared<RawListing>(listed)}});
    query::Query q;
    q.Prefix = c.mount;
    q.KeysOnly = true;
    for (bool take : {true, false}) {
      auto res = ds->Query(q);
      ASSERT_TRUE(res.ok());
      EXPECT_EQ(take ? datastore::testing::TakeKeys(*res) : DrainKeys(*res), c.want)
          << c.mount << (take ? " (Take)" : " (Next)");
    }
    // The same as the key transform the listing stands for.
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(NewKey(c.mount).Child(NewKey(listed[i])).String(), c.want[i]);
    }
  }
}

TEST(Mount, RefusesQueriesOtherThanAllKeys) {
  Repo r;
  const std::string want = "mount only supports listing all prefixed keys in random order";
  query::Query limit;
  limit.Limit = 1;
  query::Query offset;
  offset.Offset = 1;
  struct NoFilter : query::Filter {
    bool Keep(const query::Entry&) const override { return true; }
  };
  query::Query filter;
  filter.Filters.push_back(std::make_shared<NoFilter>());
  struct NoOrder : query::Order {
    void Sort(std::vector<query::Entry>&) const override {}
  };
  query::Query order;
  order.Orders.push_back(std::make_shared<NoOrder>());
  // Copies Limit = 1 along, so this query is refused although its prefix is a mount point.
  query::Query with_prefix = limit;
  with_prefix.Prefix = "/blocks";
  for (const auto& q : {limit, offset, filter, order, with_prefix}) {
    EXPECT_EQ(r.ds->Query(q).error().message(), want) << q.Prefix;
  }
  // The form is checked before any mount is looked up.
  auto only_blocks = New({{NewKey("/blocks"), r.blocks}});
  query::Query uncovered = offset;
  uncovered.Prefix = "/x";
  EXPECT_EQ(only_blocks->Query(uncovered).error().message(), want);
  // KeysOnly is not tested here: a listing with values reaches the store.
  query::Query values;
  // Nothing was stored under "/blocks", so an accepted listing is simply empty.
  values.Prefix = "/blocks";
  auto listed = r.ds->Query(values);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(DrainKeys(*listed).empty());
  // The mounted store's refusal passes through unchanged.
  r.blocks->query_error = Error::New("flatfs only supports listing all keys in random order");
  query::Query q;
  // A prefix below the mount point still selects the blocks store, which returns its injected
  // error before looking at any data.
  q.Prefix = "/blocks/AB";
  EXPECT_TRUE(r.ds->Query(q).error() == r.blocks->query_error);
}

// The listing's forwarding task owns what it uses: the mount store, its
// stores and the wrapper made for the query may all be gone before the
// stream is read.
TEST(Mount, ListingOutlivesTheMountAndItsTemporaryWrapper) {
  query::ResultsPtr stream;
  {
    Repo r;
    ASSERT_FALSE(r.ds->Put(NewKey("/blocks/AAA"), std::string("1")));
    ASSERT_FALSE(r.ds->Put(NewKey("/blocks/BBB"), std::string("2")));
    query::Query q;
    q.Prefix = "/blocks";
    q.KeysOnly = true;
    auto res = r.ds->Query(q);
    ASSERT_TRUE(res.ok());
    // From here the stream is the test's only remaining handle; ds, both store pointers and res go
    // away at the end of the block.
    stream = *res;
  }
  EXPECT_EQ(DrainKeys(stream), (std::vector<std::string>{"/blocks/AAA", "/blocks/BBB"}));
  EXPECT_EQ(stream->Query().Prefix, "/blocks");
}

TEST(Mount, BatchWritesUnderBothMountsAndStopsAtTheFirstFailedCommit) {
  Repo r;
  auto b = r.ds->Batch();
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE((*b)->Put(NewKey("/blocks/A"), std::string("1")));
  ASSERT_FALSE((*b)->Put(NewKey("/local/pins"), std::string("2")));
  ASSERT_FALSE((*b)->Commit());
  EXPECT_EQ(r.blocks->At("/A"), "1");
  EXPECT_EQ(r.rest->At("/local/pins"), "2");
  // Set after the first Commit, so the same batch succeeds once and then fails: the in-memory
  // batch checks this error before it applies its writes.
  r.rest->commit_error = Error::New("commit failed");
  EXPECT_TRUE((*b)->Commit() == r.rest->commit_error);
  // A mounted store without batches.
  auto plain = New({{NewKey("/"), std::make_shared<PlainDatastore>(r.rest)}});
  // PlainDatastore is not Batching, yet the mount still hands out a batch; the refusal comes with
  // the first key routed to that store.
  auto pb = plain->Batch();
  ASSERT_TRUE(pb.ok());
  EXPECT_TRUE((*pb)->Put(NewKey("/a"), std::string("v")) == datastore::ErrBatchUnsupported());
}

// A store that no shared_ptr holds hands out batches too, and a batch keeps
// writing to the mounted stores after the store it came from is gone.
TEST(Mount, BatchOfAStoreMadeInPlaceOutlivesIt) {
  auto blocks = std::make_shared<MemDatastore>();
  auto rest = std::make_shared<MemDatastore>();
  ASSERT_FALSE(blocks->Put(NewKey("/gone"), std::string("0")));
  std::shared_ptr<datastore::Batch> batch;
  {
    Datastore ds({{NewKey("/blocks"), blocks}, {NewKey("/"), rest}});
    auto b = ds.Batch();
    ASSERT_TRUE(b.ok());
    batch = *b;
    ASSERT_FALSE(batch->Put(NewKey("/blocks/A"), std::string("1")));
  }
  ASSERT_FALSE(batch->Put(NewKey("/local/pins"), std::string("2")));
  ASSERT_FALSE(batch->Delete(NewKey("/blocks/gone")));
  ASSERT_FALSE(batch->Commit());
  EXPECT_EQ(blocks->At("/A"), "1");
  EXPECT_EQ(rest->At("/local/pins"), "2");
  EXPECT_FALSE(blocks->Contains("/gone"));
}

// The stores count a Close even when it fails, so blocks shows 1 while 0 for rest proves that the
// later mount was not tried.
TEST(Mount, CloseStopsAtTheFirstFailingMount) {
  Repo r;
  r.blocks->close_error = Error::New("cannot close");
  EXPECT_TRUE(r.ds->Close() == r.blocks->close_error);
  EXPECT_EQ(r.blocks->closes, 1);
  EXPECT_EQ(r.rest->closes, 0);
}

// The mount table is read without a lock: lookups from many threads, beside
// a thread that lists one mount and commits batches under both, all reach the
// right store with the right key.
TEST(MountConcurrent, LookupsBesideListingsAndBatches) {
  Repo r;
  constexpr int kThreads = 8;
  constexpr int kOps = 1000;
  constexpr int kPreloaded = 50;
  constexpr int kRounds = 20;
  for (int i = 0; i < kPreloaded; i++) {
    std::string n = std::to_string(i);
    ASSERT_FALSE(r.ds->Put(NewKey("/blocks/P" + n), "b" + n));
    ASSERT_FALSE(r.ds->Put(NewKey("/local/P" + n), "l" + n));
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; i++) {
        std::string n = std::to_string((t * kOps + i) % kPreloaded);
        auto block = r.ds->Get(NewKey("/blocks/P" + n));
        ASSERT_TRUE(block.ok());
        EXPECT_EQ(block->bytes(), "b" + n);
        auto local = r.ds->Get(NewKey("/local/P" + n));
        ASSERT_TRUE(local.ok());
        EXPECT_EQ(local->bytes(), "l" + n);
        std::string own = "/T" + std::to_string(t) + "_" + std::to_string(i);
        Datastore::Lookup m = r.ds->lookup(NewKey("/blocks" + own));
        ASSERT_NE(m.mount, nullptr);
        EXPECT_EQ(m.mount->Datastore, r.blocks);
        EXPECT_EQ(m.rest.String(), own);
        EXPECT_FALSE(r.ds->Put(NewKey("/blocks" + own), std::string("v")));
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; round++) {
      query::Query q;
      q.Prefix = "/blocks";
      q.KeysOnly = true;
      auto res = r.ds->Query(q);
      ASSERT_TRUE(res.ok());
      std::vector<std::string> keys = DrainKeys(*res);
      EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                              [](const std::string& k) { return k.rfind("/blocks/P", 0) == 0; }),
                kPreloaded);
      auto b = r.ds->Batch();
      ASSERT_TRUE(b.ok());
      std::string n = std::to_string(round);
      ASSERT_FALSE((*b)->Put(NewKey("/blocks/B" + n), "b" + n));
      ASSERT_FALSE((*b)->Put(NewKey("/local/B" + n), "l" + n));
      EXPECT_FALSE((*b)->Commit());
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(r.blocks->size(), size_t{kPreloaded} + kThreads * kOps + kRounds);
  EXPECT_EQ(r.rest->size(), size_t{kPreloaded} + kRounds);
  EXPECT_EQ(r.blocks->At("/B7"), "b7");
  EXPECT_EQ(r.rest->At("/local/B7"), "l7");
  EXPECT_EQ(r.blocks->At("/T3_999"), "v");
}

}  // namespace
}  // namespace vune::syncmount
