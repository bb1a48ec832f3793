/*
 * Drives one wrapper from four writing and reading threads plus one listing thread, then checks
 * exact totals. The threads share the wrapper, its in-memory backend and the default registry, and
 * the totals are read after the joins, when no more updates can arrive.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datastore/testing/memds.h"
#include "ds-measure/measure.h"

namespace vune::measure {
namespace {

using datastore::NewKey;
using datastore::Value;

// Several threads use one wrapper at once, with a listing running beside
// them and the registry rotated and read: no count or recording is lost.
TEST(MeasureConcurrent, CountsFromManyThreads) {
  Init();
  metrics::Registry& reg = metrics::Registry::Default();
  auto mem = std::make_shared<datastore::testing::MemDatastore>();
  auto m = New("concurrent", mem);
  constexpr int kThreads = 4;
  constexpr int kOps = 2000;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; i++) {
        // Thread and index make each key distinct, so no put overwrites another and the store must
        // end with 4 * 2000 = 8000 entries.
        auto key = NewKey(std::to_string(t) + "/" + std::to_string(i));
        // Lengths run from 0 to 6, so empty values are recorded too.
        EXPECT_FALSE(m->Put(key, Value(std::string(static_cast<size_t>(i % 7), 'v'))));
        EXPECT_TRUE(m->Get(key).ok());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; i++) {
      query::Query q;
      q.KeysOnly = true;
      auto r = m->Query(q);
      ASSERT_TRUE(r.ok());
      datastore::testing::DrainKeys(*r);
      // Snapshots are taken while the other threads may still be recording; the histogram totals
      // below must still come to 8000.
      reg.TakeSnapshot();
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(reg.Counter("concurrent.Put.num"), uint64_t{kThreads} * kOps);
  EXPECT_EQ(reg.Counter("concurrent.Get.num"), uint64_t{kThreads} * kOps);
  // A counter appears at its first increment, so its absence shows that no put failed.
  EXPECT_FALSE(reg.HasCounter("concurrent.Put.err"));
  EXPECT_EQ(reg.Counter("concurrent.Query.num"), 20u);
  EXPECT_EQ(reg.FindHistogram("concurrent.Put.latency")->TotalCount(), int64_t{kThreads} * kOps);
  EXPECT_EQ(reg.FindHistogram("concurrent.Get.size")->TotalCount(), int64_t{kThreads} * kOps);
  EXPECT_EQ(mem->size(), size_t{kThreads} * kOps);
  EXPECT_FALSE(m->Close());
}

}  // namespace
}  // namespace vune::measure
