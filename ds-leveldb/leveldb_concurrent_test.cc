// Listings that meet an early close of their stream or of the store, and
// writes beside a running listing.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ds-leveldb/leveldb.h"

namespace vune::dsleveldb {
namespace {

namespace fs = std::filesystem;
using datastore::NewKey;
using datastore::Value;

constexpr int kKeys = 5000;

std::string KeyText(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "/k%06d", i);
  return buf;
}

class LevelDBConcurrentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ds-leveldb-ctest-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    path_ = root_ + "/db";
    Result<std::shared_ptr<Datastore>> ds = NewDatastore(path_, nullptr);
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    ds_ = *ds;
    Result<std::shared_ptr<datastore::Batch>> b = ds_->Batch();
    ASSERT_TRUE(b.ok());
    for (int i = 0; i < kKeys; ++i) ASSERT_FALSE((*b)->Put(NewKey(KeyText(i)), Value("value")));
    ASSERT_FALSE((*b)->Commit());
  }

  void TearDown() override {
    ds_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string root_;
  std::string path_;
  std::shared_ptr<Datastore> ds_;
};

TEST_F(LevelDBConcurrentTest, EarlyCloseOfStreamEndsTheListing) {
  for (bool keys_only : {false, true}) {
    query::Query q;
    q.KeysOnly = keys_only;
    Result<query::ResultsPtr> r = ds_->Query(q);
    ASSERT_TRUE(r.ok());
    std::optional<query::Result> first = (*r)->Next()->Recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Key, KeyText(0));

    // Close returns once the listing task has ended and the queue is closed,
    // long before the range has been read.
    EXPECT_FALSE((*r)->Close());
    EXPECT_TRUE((*r)->Process()->Closed().Fired());
    EXPECT_TRUE((*r)->Next()->closed());
    size_t rest = 0;
    while (auto x = (*r)->Next()->Recv()) {
      EXPECT_FALSE(x->Error);
      ++rest;
    }
    EXPECT_LE(rest, query::OutputCapacity(q)) << "keys_only=" << keys_only;
  }
}

TEST_F(LevelDBConcurrentTest, StoreCloseDuringListingEndsItWithAnError) {
  Result<query::ResultsPtr> r = ds_->Query(query::Query());
  ASSERT_TRUE(r.ok());
  std::optional<query::Result> first = (*r)->Next()->Recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->Error);

  // Close does not wait for the listing, whose consumer is this thread.
  ASSERT_FALSE(ds_->Close());

  // The entries already taken from the database, then the closed error.
  std::vector<query::Result> rest;
  while (auto x = (*r)->Next()->Recv()) rest.push_back(std::move(*x));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Error, ErrClosed());
  EXPECT_LT(rest.size(), 4u);
  for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_FALSE(rest[i].Error);

  // The listing released the database when it ended: it can be opened again.
  Result<std::shared_ptr<Datastore>> again = NewDatastore(path_, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*(*again)->Get(NewKey(KeyText(7))), Value("value"));
}

TEST_F(LevelDBConcurrentTest, WritesAndReadsBesideListings) {
  query::Query q;
  q.KeysOnly = true;
  q.Prefix = "/k";
  Result<query::ResultsPtr> r = ds_->Query(q);
  ASSERT_TRUE(r.ok());

  std::thread writer([ds = ds_] {
    for (int i = 0; i < 500; ++i) {
      EXPECT_FALSE(ds->Put(NewKey("/w" + std::to_string(i)), Value("w")));
      EXPECT_TRUE(*ds->Has(NewKey(KeyText(i))));
    }
  });
  std::thread lister([ds = ds_] {
    Result<query::ResultsPtr> r2 = ds->Query(query::Query());
    ASSERT_TRUE(r2.ok());
    std::vector<query::Entry> es;
    EXPECT_FALSE((*r2)->Rest(&es));
    EXPECT_GE(es.size(), static_cast<size_t>(kKeys));
  });

  // The iterator reads one snapshot of the database: the writes beside it do
  // not change what it lists under /k.
  std::vector<query::Entry> es;
  EXPECT_FALSE((*r)->Rest(&es));
  writer.join();
  lister.join();
  ASSERT_EQ(es.size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(es[i].Key, KeyText(i));
}

}  // namespace
}  // namespace vune::dsleveldb
