#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace vune::metrics {
namespace {

// Recorders, a counter, snapshots, rotation and registration all at once:
// every increment is kept, and the rotated histogram never holds more than
// was recorded.
TEST(RegistryConcurrent, RecordCountSnapshotAndRotate) {
  Registry r;
  Histogram rotated = r.RegisterHistogram("rotated", 0, 1000000000, 3);
  constexpr int kThreads = 4;
  constexpr int kOps = 20000;

  std::atomic<bool> done{false};
  std::thread observer([&] {
    while (!done.load()) {
      Snapshot s = r.TakeSnapshot();
      EXPECT_LE(s.Counters["ops"], uint64_t{kThreads} * kOps);
      Histogram h = r.RegisterHistogram("churn", 0, 1000, 3);
      r.RemoveHistogram(h);
    }
  });
  std::thread rotator([&] {
    while (!done.load()) r.RotateHistograms();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < kOps; i++) {
        r.AddCounter("ops", 1);
        EXPECT_FALSE(rotated->Record(i));
      }
    });
  }
  for (auto& w : workers) w.join();
  done.store(true);
  observer.join();
  rotator.join();

  EXPECT_EQ(r.Counter("ops"), uint64_t{kThreads} * kOps);
  EXPECT_LE(rotated->TotalCount(), int64_t{kThreads} * kOps);
}

// Handles adding from several threads lose nothing, and a counter removed
// meanwhile by name comes back at the next Add: after the last removal the
// counter holds exactly the adds made since.
TEST(RegistryConcurrent, CounterRefAddsWhileRemoved) {
  Registry r;
  CounterRef ref(r, "ops");
  constexpr int kThreads = 4;
  constexpr int kOps = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < kOps; i++) ref.Add(1);
    });
  }
  std::thread remover([&] {
    for (int i = 0; i < 200; i++) {
      r.RemoveCounter("ops");
      EXPECT_LE(r.Counter("ops"), uint64_t{kThreads} * kOps);
    }
  });
  remover.join();
  for (auto& w : workers) w.join();
  const uint64_t before = r.Counter("ops");
  EXPECT_LE(before, uint64_t{kThreads} * kOps);

  r.RemoveCounter("ops");
  std::vector<std::thread> again;
  for (int t = 0; t < kThreads; t++) {
    again.emplace_back([&] {
      for (int i = 0; i < kOps; i++) ref.Add(1);
    });
  }
  for (auto& w : again) w.join();
  EXPECT_EQ(r.Counter("ops"), uint64_t{kThreads} * kOps);
}

TEST(WindowedHistogramConcurrent, NoRecordingIsLost) {
  WindowedHistogram h("h", 0, 1000000000, 3);
  constexpr int kThreads = 4;
  constexpr int kOps = 20000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) EXPECT_LE(h.ValueAtPercentile(99), 1000000000);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < kOps; i++) EXPECT_FALSE(h.Record(i));
    });
  }
  for (auto& w : workers) w.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(h.TotalCount(), int64_t{kThreads} * kOps);
  EXPECT_EQ(h.ValueAtPercentile(100), kOps - 1);
}

}  // namespace
}  // namespace vune::metrics
