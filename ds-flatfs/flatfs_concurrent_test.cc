// Listings and writes that run on several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datastore/datastore.h"
#include "ds-flatfs/flatfs.h"
#include "ds-flatfs/internal.h"

namespace vune::flatfs {
namespace {

using datastore::NewKey;
using datastore::Value;

class FlatfsConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    char tmpl[] = "/tmp/flatfs-concurrent-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ds_ = Datastore::New(root_, 5, false).value();
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  // n keys spread over several prefix directories.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/K%04dVALUE", i);
      ASSERT_FALSE(ds_->Put(NewKey(name), Value(std::string("v"))));
    }
  }

  static query::Query Listing() {
    query::Query q;
    q.KeysOnly = true;
    return q;
  }

  std::string root_;
  std::shared_ptr<Datastore> ds_;
};

// More keys than the walk queue and the stream's queue hold together.
constexpr int kKeys = 300;

// The store's listing source, counting its productions and whether one is
// under way.
class CountingSource : public query::Source {
 public:
  explicit CountingSource(std::shared_ptr<query::Source> walk) : walk_(std::move(walk)) {}

  bool Produce(query::Result* out, const chan::Signal& stop) override {
    busy = true;
    const bool more = walk_->Produce(out, stop);
    if (more) ++produced;
    busy = false;
    return more;
  }

  std::atomic<int> produced{0};
  std::atomic<bool> busy{false};

 private:
  const std::shared_ptr<query::Source> walk_;
};

// A listing closed early, whether read with Take (the walk runs on the
// reader's thread) or through Next() (the pump walks ahead until the output
// queue is full and then waits for room): Close returns, nothing is walking
// or waiting any more, and the walk produces nothing after that.
TEST_F(FlatfsConcurrentTest, ClosingAListingEarlyEndsTheWalk) {
  Fill(kKeys);
  for (bool take : {true, false}) {
    SCOPED_TRACE(take ? "Take" : "Next");
    auto walk = std::make_shared<CountingSource>(internal::NewListingSource(root_));
    query::ResultsPtr r = query::ResultsFromSource(Listing(), walk);
    std::vector<std::string> first;
    query::Result x;
    for (int i = 0; i < 3; ++i) {
      if (take) {
        ASSERT_EQ(r->Take(&x, nullptr), query::TakeStatus::kResult);
      } else {
        std::optional<query::Result> got = r->Next()->Recv();
        ASSERT_TRUE(got.has_value());
        x = *got;
      }
      first.push_back(x.Key);
    }
    EXPECT_EQ(first, (std::vector<std::string>{"/K0000VALUE", "/K0001VALUE", "/K0002VALUE"}));
    EXPECT_FALSE(r->Close());
    EXPECT_TRUE(r->Process()->Closed().Fired());
    EXPECT_FALSE(walk->busy);
    const int produced = walk->produced;
    EXPECT_LE(produced, 3 + 128 + 1);  // what was taken, queued and in hand
    // Results queued before the close stay readable, then the stream ends.
    int rest = 0;
    while (r->Next()->Recv().has_value()) ++rest;
    EXPECT_LE(rest, take ? 0 : 128);
    EXPECT_EQ(r->Take(&x, nullptr), query::TakeStatus::kEnd);
    EXPECT_EQ(walk->produced, produced);
    EXPECT_LT(produced, kKeys) << "the walk went on after the stream was closed";
  }
}

TEST_F(FlatfsConcurrentTest, ClosingAQueryEarlyEndsItsStream) {
  Fill(kKeys);
  query::ResultsPtr r = ds_->Query(Listing()).value();
  ASSERT_TRUE(r->Next()->Recv().has_value());
  EXPECT_FALSE(r->Close());
  int rest = 0;
  while (r->Next()->Recv().has_value()) ++rest;
  EXPECT_LE(rest, 128);
  // Read with Take, the stream ends at the close.
  r = ds_->Query(Listing()).value();
  query::Result x;
  ASSERT_EQ(r->Take(&x, nullptr), query::TakeStatus::kResult);
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(r->Take(&x, nullptr), query::TakeStatus::kEnd);
  // The store is still usable, and a full listing still sees every key.
  std::vector<query::Entry> all;
  ASSERT_FALSE(ds_->Query(Listing()).value()->Rest(&all));
  EXPECT_EQ(all.size(), static_cast<size_t>(kKeys));
}

TEST_F(FlatfsConcurrentTest, ConcurrentWritersOfOneKeyLeaveOneWholeValue) {
  // Values of different lengths, so a mixed or cut content would show.
  std::vector<std::string> values;
  for (int i = 0; i < 8; ++i)
    values.push_back(std::string(1000 * (i + 1), static_cast<char>('a' + i)));
  const auto key = NewKey("/SHAREDKEY");
  std::vector<std::thread> threads;
  std::vector<Error> errors(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20 && !errors[i]; ++round)
        errors[i] = ds_->Put(key, Value(values[i]));
    });
  }
  std::vector<std::string> bad;
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      Result<Value> got = ds_->Get(key);
      if (!got.ok()) {
        if (!(got.error() == datastore::ErrNotFound())) bad.push_back(got.error().message());
        continue;
      }
      if (std::find(values.begin(), values.end(), got->bytes()) == values.end()) {
        bad.push_back("content of " + std::to_string(got->bytes().size()) + " bytes");
      }
    }
  });
  for (auto& t : threads) t.join();
  reader.join();
  for (const Error& e : errors) EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(bad.empty()) << bad.front();
  Result<Value> last = ds_->Get(key);
  ASSERT_TRUE(last.ok());
  EXPECT_NE(std::find(values.begin(), values.end(), last->bytes()), values.end());
}

TEST_F(FlatfsConcurrentTest, ListingWhileWriting) {
  Fill(50);
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_FALSE(ds_->Put(NewKey("/W" + std::to_string(i) + "WRITE"), Value(std::string("w"))));
    }
  });
  std::vector<query::Entry> entries;
  EXPECT_FALSE(ds_->Query(Listing()).value()->Rest(&entries));
  writer.join();
  // Every key written before the listing started is in it.
  EXPECT_GE(entries.size(), 50u);
  int old_keys = 0;
  for (const auto& e : entries) old_keys += e.Key.rfind("/K", 0) == 0;
  EXPECT_EQ(old_keys, 50);
}

}  // namespace
}  // namespace vune::flatfs
