/*
 * Checks the bin arithmetic of a single histogram first, then the five rotating windows, then a
 * registry with its counters, handles and snapshots. Expected numbers follow from the bin layout:
 * small values are exact, larger ones are compared with the top of their bin. An Error is true
 * when set, so EXPECT_FALSE around a windowed Record means the value was accepted, while on a
 * plain HdrHistogram it means the value was refused. Local registries have no rotation task, so
 * tests rotate them by hand; the last test uses the process-wide registry.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vune::metrics {
namespace {

// With three digits the last bucket for this top ends at 2^30 - 1 = 1073741823, above it, while
// kSizeMax is itself a power of two and its last bucket ends one short of it.
constexpr int64_t kLatencyMax = 1000000000;
constexpr int64_t kSizeMax = int64_t{1} << 32;

TEST(HdrHistogram, AcceptsUpToTheEndOfTheLastBucket) {
  struct Case {
    int64_t highest;
    int64_t trackable;
  } cases[] = {
      {kLatencyMax, (int64_t{1} << 30) - 1},  // a little above the registered top
      {kSizeMax, (int64_t{1} << 32) - 1},     // just below the registered top
      {2048, 2047},                           // one bucket is enough
      {INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.highest);
    HdrHistogram h(0, c.highest, 3);
    EXPECT_EQ(h.HighestTrackableValue(), c.trackable);
    EXPECT_TRUE(h.Record(0));
    EXPECT_TRUE(h.Record(c.trackable));
    EXPECT_EQ(h.ValueAtPercentile(100), c.trackable);
    // INT64_MAX + 1 would overflow a signed integer, so the case that reaches it has no higher
    // value to try.
    if (c.trackable < INT64_MAX) {
      EXPECT_FALSE(h.Record(c.trackable + 1));
    }
    EXPECT_FALSE(h.Record(-1));
    // Refused values leave the total alone, so just 0 and the top are counted.
    EXPECT_EQ(h.TotalCount(), 2);
  }
}

TEST(HdrHistogram, BinsKeepThreeSignificantDigits) {
  HdrHistogram h(0, kLatencyMax, 3);
  // Exact below 2048, then bins that double in width with each power of two.
  for (int64_t v : {0, 1, 999, 2047}) EXPECT_EQ(h.HighestEquivalentValue(v), v);
  EXPECT_EQ(h.HighestEquivalentValue(2048), 2049);
  // 5000 lies in 4096..8191, where bins are 4 wide; 5000 - 4096 = 904 = 226 * 4, so its bin is
  // 5000..5003.
  EXPECT_EQ(h.HighestEquivalentValue(5000), 5003);
  EXPECT_EQ(h.HighestEquivalentValue(4095), 4095);
  EXPECT_EQ(h.HighestEquivalentValue(4096), 4099);
  for (int64_t v = 1; v < kLatencyMax; v = v * 3 + 1) {
    int64_t hi = h.HighestEquivalentValue(v);
    EXPECT_GE(hi, v);
    // Above 2047 a bin 2^k wide starts no lower than 1024 * 2^k, so the distance to its top stays
    // under a thousandth of the value.
    EXPECT_LE(static_cast<double>(hi - v), static_cast<double>(v) / 1000) << v;
  }
}

TEST(HdrHistogram, ValueAtPercentileIsTheBinOfTheRankedValue) {
  HdrHistogram empty(0, kLatencyMax, 3);
  EXPECT_EQ(empty.ValueAtPercentile(50), 0);

  HdrHistogram h(0, kLatencyMax, 3);
  for (int64_t v = 1; v <= 10000; v++) ASSERT_TRUE(h.Record(v));
  // Rank 5000 of 10000 is the value 5000, reported as the top of its bin.
  EXPECT_EQ(h.ValueAtPercentile(50), 5003);
  // A percentile of 0 still ranks the first recorded value, not the empty bin for 0.
  EXPECT_EQ(h.ValueAtPercentile(0), 1);
  EXPECT_EQ(h.ValueAtPercentile(100), h.HighestEquivalentValue(10000));

  std::mt19937_64 rng(7);
  std::vector<int64_t> values;
  HdrHistogram r(0, kLatencyMax, 3);
  for (int i = 0; i < 5000; i++) {
    // Staying below 50000000 keeps each draw inside the trackable range, so Record accepts it.
    int64_t v = static_cast<int64_t>(rng() % 50000000);
    values.push_back(v);
    ASSERT_TRUE(r.Record(v));
  }
  std::sort(values.begin(), values.end());
  for (double p : {50.0, 75.0, 90.0, 95.0, 99.0, 99.9}) {
    // The rank counts from 1 and rounds to the nearest: 99.9 percent of 5000 is 4995, so the
    // sorted value at index 4994 decides the bin.
    auto rank = static_cast<size_t>(p / 100 * values.size() + 0.5);
    EXPECT_EQ(r.ValueAtPercentile(p), r.HighestEquivalentValue(values[rank - 1])) << p;
  }
}

TEST(HdrHistogram, ResetAndAdd) {
  HdrHistogram a(0, kLatencyMax, 3), b(0, kLatencyMax, 3);
  ASSERT_TRUE(a.Record(10));
  ASSERT_TRUE(b.Record(30));
  ASSERT_TRUE(b.Record(30));
  a.Add(b);
  EXPECT_EQ(a.TotalCount(), 3);
  ASSERT_TRUE(a.Record(20, 2));  // twice at once
  EXPECT_EQ(a.TotalCount(), 5);
  // The sorted values are now 10, 20, 20, 30, 30: 60 percent of 5 is rank 3, the second 20, and 20
  // percent is rank 1, the 10.
  EXPECT_EQ(a.ValueAtPercentile(60), 20);
  EXPECT_EQ(a.ValueAtPercentile(20), 10);
  EXPECT_EQ(a.ValueAtPercentile(100), 30);
  a.Reset();
  EXPECT_EQ(a.TotalCount(), 0);
  EXPECT_EQ(a.ValueAtPercentile(100), 0);
  ASSERT_TRUE(a.Record(7));
  EXPECT_EQ(a.ValueAtPercentile(100), 7);
}

TEST(WindowedHistogram, RejectsValuesItCannotHold) {
  WindowedHistogram h("store.Put.latency", 0, kLatencyMax, 3);
  EXPECT_FALSE(h.Record(kLatencyMax));  // above the registered top, inside the last bucket
  EXPECT_FALSE(h.Record((int64_t{1} << 30) - 1));
  Error err = h.Record(int64_t{1} << 30);
  EXPECT_EQ(err.message(), "store.Put.latency: value 1073741824 is too large to be recorded");
  // A negative value is refused with the same wording as one above the range.
  EXPECT_EQ(h.Record(-5).message(), "store.Put.latency: value -5 is too large to be recorded");
  EXPECT_EQ(h.TotalCount(), 2);

  WindowedHistogram size("store.Put.size", 0, kSizeMax, 3);
  EXPECT_FALSE(size.Record(kSizeMax - 1));
  // The registered top itself is refused here, since the last bucket ends at 2^32 - 1.
  EXPECT_TRUE(size.Record(kSizeMax));
}

TEST(WindowedHistogram, RotationClearsTheOldestOfFiveWindows) {
  WindowedHistogram h("h", 0, kLatencyMax, 3);
  ASSERT_FALSE(h.Record(100));
  // Starting at 1 gives four rotations, so the 100 stays in the first window and each of the other
  // four gets one 200.
  for (int i = 1; i < WindowedHistogram::kWindows; i++) {
    h.Rotate();
    ASSERT_FALSE(h.Record(200));
  }
  // Five windows, each with one value; the merged view sees them all.
  EXPECT_EQ(h.TotalCount(), 5);
  EXPECT_EQ(h.ValueAtPercentile(20), 100);
  h.Rotate();  // back to the first window, which is cleared
  EXPECT_EQ(h.TotalCount(), 4);
  // 20 percent of 4 values is 0.8, which ranks the first, now a 200 because the 100 went with its
  // window.
  EXPECT_EQ(h.ValueAtPercentile(20), 200);
  for (int i = 0; i < WindowedHistogram::kWindows; i++) h.Rotate();
  EXPECT_EQ(h.TotalCount(), 0);
}

TEST(Registry, CountersEnterAtFirstIncrement) {
  Registry r;
  EXPECT_FALSE(r.HasCounter("a.Put.num"));
  EXPECT_EQ(r.Counter("a.Put.num"), 0u);
  EXPECT_TRUE(r.TakeSnapshot().Counters.empty());
  r.AddCounter("a.Put.num", 1);
  r.AddCounter("a.Put.num", 3);
  r.AddCounter("a.Get.num", 0);  // adding 0 still makes the counter
  EXPECT_EQ(r.Counter("a.Put.num"), 4u);
  EXPECT_TRUE(r.HasCounter("a.Get.num"));
  // The two adds reach exactly UINT64_MAX, the largest value a counter can hold without wrapping.
  r.AddCounter("big", UINT64_MAX - 1);
  r.AddCounter("big", 1);
  EXPECT_EQ(r.Counter("big"), UINT64_MAX);

  r.RemoveCounter("a.Put.num");
  r.RemoveCounter("never.there");
  EXPECT_FALSE(r.HasCounter("a.Put.num"));
  r.AddCounter("a.Put.num", 2);
  EXPECT_EQ(r.Counter("a.Put.num"), 2u);  // starts again at 0

  Snapshot s = r.TakeSnapshot();
  EXPECT_EQ(s.Counters, (std::map<std::string, uint64_t>{
                            {"a.Put.num", 2}, {"a.Get.num", 0}, {"big", UINT64_MAX}}));
}

// A handle adds to the same counter as the name does, makes it only at its
// first Add, and after each removal makes it anew, whether the name or the
// handle adds first.
TEST(Registry, CounterRefActsAsAddingByName) {
  Registry r;
  CounterRef ref(r, "a.Get.num");
  CounterRef zero(r, "a.Get.err");
  EXPECT_EQ(ref.name(), "a.Get.num");
  EXPECT_FALSE(r.HasCounter("a.Get.num"));
  ref.Add(2);
  r.AddCounter("a.Get.num", 3);
  ref.Add(1);
  zero.Add(0);  // adding 0 still makes the counter
  EXPECT_EQ(r.Counter("a.Get.num"), 6u);
  EXPECT_TRUE(r.HasCounter("a.Get.err"));

  r.RemoveCounter("a.Get.num");
  EXPECT_FALSE(r.HasCounter("a.Get.num"));
  ref.Add(4);  // the handle's first Add since the removal
  EXPECT_EQ(r.Counter("a.Get.num"), 4u);

  r.RemoveCounter("a.Get.num");
  r.AddCounter("a.Get.num", 5);  // the name first, then the handle
  // The handle last found the counter that was removed; adding there would leave the named total
  // at 5, so it has to find the new one.
  ref.Add(1);
  EXPECT_EQ(r.Counter("a.Get.num"), 6u);
  EXPECT_EQ(r.TakeSnapshot().Counters,
            (std::map<std::string, uint64_t>{{"a.Get.num", 6}, {"a.Get.err", 0}}));

  Registry other;  // a handle reaches its own registry only
  CounterRef elsewhere(other, "a.Get.num");
  elsewhere.Add(7);
  EXPECT_EQ(r.Counter("a.Get.num"), 6u);
  EXPECT_EQ(other.Counter("a.Get.num"), 7u);
}

TEST(Registry, SnapshotHasSixGaugesPerHistogram) {
  Registry r;
  Histogram h = r.RegisterHistogram("x.Get.latency", 0, kLatencyMax, 3);
  // The returned handle is dropped, yet the histogram stays registered, and its gauges appear as 0
  // because nothing is recorded.
  r.RegisterHistogram("x.Get.size", 0, kSizeMax, 3);
  // Values up to 2047 have bins of their own, so each gauge equals its rank: P999 of 1000 values
  // is 999.
  for (int64_t v = 1; v <= 1000; v++) ASSERT_FALSE(h->Record(v));
  Snapshot s = r.TakeSnapshot();
  EXPECT_EQ(s.Gauges, (std::map<std::string, int64_t>{
                          {"x.Get.latency.P50", 500},
                          {"x.Get.latency.P75", 750},
                          {"x.Get.latency.P90", 900},
                          {"x.Get.latency.P95", 950},
                          {"x.Get.latency.P99", 990},
                          {"x.Get.latency.P999", 999},
                          {"x.Get.size.P50", 0},
                          {"x.Get.size.P75", 0},
                          {"x.Get.size.P90", 0},
                          {"x.Get.size.P95", 0},
                          {"x.Get.size.P99", 0},
                          {"x.Get.size.P999", 0},
                      }));
  EXPECT_TRUE(s.Counters.empty());
}

TEST(Registry, RotationReachesEveryHistogram) {
  Registry r;
  Histogram a = r.RegisterHistogram("a", 0, kLatencyMax, 3);
  Histogram b = r.RegisterHistogram("b", 0, kLatencyMax, 3);
  ASSERT_FALSE(a->Record(1));
  ASSERT_FALSE(b->Record(1));
  // One rotation clears only the next window, so it takes all five to reach the window that was
  // current when the value was recorded.
  for (int i = 0; i < WindowedHistogram::kWindows; i++) r.RotateHistograms();
  EXPECT_EQ(a->TotalCount(), 0);
  EXPECT_EQ(b->TotalCount(), 0);
}

TEST(Registry, RemovedHistogramLeavesAUsableHandle) {
  Registry r;
  Histogram old = r.RegisterHistogram("p.Has.latency", 0, kLatencyMax, 3);
  r.RemoveHistogram(old);
  EXPECT_EQ(r.FindHistogram("p.Has.latency"), nullptr);
  EXPECT_TRUE(r.TakeSnapshot().Gauges.empty());
  EXPECT_FALSE(old->Record(5));  // harmless, and seen by nobody
  r.RotateHistograms();          // the removed one is no longer rotated
  EXPECT_EQ(old->TotalCount(), 1);

  // The name is free again; removing the stale handle leaves the new one.
  Histogram fresh = r.RegisterHistogram("p.Has.latency", 0, kLatencyMax, 3);
  // Removal must go by the handle's identity; going by name would take out the histogram that now
  // uses it.
  r.RemoveHistogram(old);
  EXPECT_EQ(r.FindHistogram("p.Has.latency"), fresh);
  EXPECT_EQ(r.TakeSnapshot().Gauges.count("p.Has.latency.P50"), 1u);
  r.RemoveHistogram(fresh);
  r.RemoveHistogram(nullptr);
  EXPECT_EQ(r.FindHistogram("p.Has.latency"), nullptr);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the child process is
// started before Init() below has created the rotation thread.
TEST(RegistryDeathTest, DuplicateNameAborts) {
  Registry r;
  r.RegisterHistogram("dup.Put.latency", 0, kLatencyMax, 3);
  EXPECT_DEATH(r.RegisterHistogram("dup.Put.latency", 0, kLatencyMax, 3),
               "^dup\\.Put\\.latency already exists\n");
}

TEST(Registry, DefaultIsPublishedAsMetrics) {
  Init();
  Init();
  EXPECT_STREQ(kPublishedName, "metrics");
  Registry& d = Registry::Default();
  EXPECT_EQ(&d, &Registry::Default());
  d.AddCounter("published.test.num", 9);
  Histogram h = d.RegisterHistogram("published.test.latency", 0, kLatencyMax, 3);
  ASSERT_FALSE(h->Record(42));
  Snapshot s = Published();
  // Single entries are looked up instead of comparing whole maps, since the process-wide registry
  // may hold entries made elsewhere.
  EXPECT_EQ(s.Counters.at("published.test.num"), 9u);
  EXPECT_EQ(s.Gauges.at("published.test.latency.P999"), 42);
  // Without this cleanup a repeated run in the same process would abort on the duplicate histogram
  // name and find 18 in the counter.
  d.RemoveHistogram(h);
  d.RemoveCounter("published.test.num");
}

}  // namespace
}  // namespace vune::metrics
