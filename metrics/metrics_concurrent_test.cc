#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace vune::metrics {
namespace {

constexpr int64_t kLatencyMax = 1000000000;

// A reusable barrier for n threads that sleeps on a condition variable.
class Barrier {
 public:
  explicit Barrier(int n) : n_(n) {}

  void ArriveAndWait() {
    std::unique_lock<std::mutex> l(mu_);
    const int generation = generation_;
    if (++arrived_ == n_) {
      arrived_ = 0;
      generation_++;
      cv_.notify_all();
      return;
    }
    cv_.wait(l, [&] { return generation_ != generation; });
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int generation_ = 0;
};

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

// The same values recorded from eight threads (eight shards) or from one give
// the same count, percentiles and gauges.
TEST(WindowedHistogramConcurrent, EightThreadsRecordAsOneThreadDoes) {
  Registry r;
  Histogram parallel = r.RegisterHistogram("parallel", 0, kLatencyMax, 3);
  Histogram serial = r.RegisterHistogram("serial", 0, kLatencyMax, 3);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  // Spread over the whole range, with some values recorded twice at once.
  auto value = [](int t, int i) {
    return static_cast<int64_t>((uint64_t(t) * kPerThread + uint64_t(i)) * 2654435761u % 900000000);
  };
  auto count = [](int i) { return i % 10 == 0 ? 2 : 1; };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) EXPECT_FALSE(parallel->Record(value(t, i), count(i)));
    });
  }
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kPerThread; i++) ASSERT_FALSE(serial->Record(value(t, i), count(i)));
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(parallel->TotalCount(), serial->TotalCount());
  EXPECT_EQ(parallel->TotalCount(), int64_t{kThreads} * kPerThread * 11 / 10);
  for (double p : {0.0, 1.0, 50.0, 75.0, 90.0, 95.0, 99.0, 99.9, 100.0}) {
    EXPECT_EQ(parallel->ValueAtPercentile(p), serial->ValueAtPercentile(p)) << p;
  }
  Snapshot s = r.TakeSnapshot();
  for (const auto& g : kGaugeSuffixes) {
    EXPECT_EQ(s.Gauges.at(std::string("parallel") + g.suffix),
              s.Gauges.at(std::string("serial") + g.suffix))
        << g.suffix;
  }
}

// Eight threads record one value per phase; the registry is rotated between
// phases. After every rotation the histogram holds exactly the last four
// phases (the fifth window, just cleared, is current), so after eight
// phases it holds phases 3 to 7, all from every shard.
TEST(WindowedHistogramConcurrent, RotationBetweenPhasesKeepsTheLastFiveWindows) {
  Registry r;
  Histogram h = r.RegisterHistogram("phased", 0, kLatencyMax, 3);
  constexpr int kThreads = 8;
  constexpr int kPerPhase = 500;
  constexpr int kPhases = 8;
  auto phase_value = [](int phase) { return int64_t{1000} * (phase + 1); };
  Barrier recorded(kThreads + 1), rotated(kThreads + 1);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int phase = 0; phase < kPhases; phase++) {
        for (int i = 0; i < kPerPhase; i++) EXPECT_FALSE(h->Record(phase_value(phase)));
        recorded.ArriveAndWait();
        rotated.ArriveAndWait();
      }
    });
  }
  const int64_t per_phase = int64_t{kThreads} * kPerPhase;
  for (int phase = 0; phase < kPhases; phase++) {
    recorded.ArriveAndWait();
    EXPECT_EQ(h->TotalCount(), std::min(phase + 1, 5) * per_phase) << phase;
    if (phase + 1 < kPhases) {
      r.RotateHistograms();
      EXPECT_EQ(h->TotalCount(), std::min(phase + 1, 4) * per_phase) << phase;
    }
    rotated.ArriveAndWait();
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(h->TotalCount(), 5 * per_phase);
  HdrHistogram layout(0, kLatencyMax, 3);
  EXPECT_EQ(h->ValueAtPercentile(0), layout.HighestEquivalentValue(phase_value(3)));
  EXPECT_EQ(h->ValueAtPercentile(20), layout.HighestEquivalentValue(phase_value(3)));
  EXPECT_EQ(h->ValueAtPercentile(21), layout.HighestEquivalentValue(phase_value(4)));
  EXPECT_EQ(h->ValueAtPercentile(100), layout.HighestEquivalentValue(phase_value(7)));
}

// Four rotations clear only windows that were never current, so rotating
// while eight threads record loses nothing, and a reader beside them never
// sees the count go down; five more rotations clear every window of every
// shard.
TEST(WindowedHistogramConcurrent, RotationDuringRecordingLosesNothing) {
  Registry r;
  Histogram h = r.RegisterHistogram("busy", 0, kLatencyMax, 3);
  constexpr int kThreads = 8;
  constexpr int kOps = 20000;
  Barrier start(kThreads + 2);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      start.ArriveAndWait();
      for (int i = 0; i < kOps; i++) {
        EXPECT_FALSE(h->Record(i));
        // One recorder also rotates, so rotations fall among recordings.
        if (t == 0 && i % (kOps / 5) == kOps / 10 && i < kOps * 4 / 5) r.RotateHistograms();
      }
    });
  }
  threads.emplace_back([&] {
    start.ArriveAndWait();
    int64_t last = 0;
    for (int i = 0; i < 200; i++) {
      int64_t now = h->TotalCount();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  start.ArriveAndWait();
  for (auto& th : threads) th.join();

  EXPECT_EQ(h->TotalCount(), int64_t{kThreads} * kOps);
  EXPECT_EQ(h->ValueAtPercentile(100), kOps - 1);
  for (int i = 0; i < WindowedHistogram::kWindows; i++) r.RotateHistograms();
  EXPECT_EQ(h->TotalCount(), 0);
}

// More threads than shards: threads share shards and every shard is made, yet
// no recording or add is lost, and rotation reaches every shard.
TEST(RegistryConcurrent, MoreThreadsThanShards) {
  Registry r;
  Histogram h = r.RegisterHistogram("crowd", 0, kLatencyMax, 3);
  CounterRef ref(r, "crowd.num");
  constexpr int kThreads = 2 * kShards + 3;
  constexpr int kOps = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; i++) {
        EXPECT_FALSE(h->Record(t));
        ref.Add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(h->TotalCount(), int64_t{kThreads} * kOps);
  EXPECT_EQ(h->ValueAtPercentile(100), kThreads - 1);
  EXPECT_EQ(r.Counter("crowd.num"), uint64_t{kThreads} * kOps);
  for (int i = 0; i < WindowedHistogram::kWindows; i++) r.RotateHistograms();
  EXPECT_EQ(h->TotalCount(), 0);
}

// Adds from eight threads, through a handle and by name, sum exactly; after
// RemoveCounter the counter is gone until the next add, and the adds made
// after it start anew from 0 (no handle adds into the removed value).
TEST(RegistryConcurrent, CountersFromEightThreadsSumExactlyAcrossRemoval) {
  Registry r;
  CounterRef ref(r, "ops");
  constexpr int kThreads = 8;
  constexpr int kOps = 10000;
  constexpr int kRounds = 3;
  Barrier added(kThreads + 1), checked(kThreads + 1);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        for (int i = 0; i < kOps; i++) {
          if (i % 4 == 0) {
            r.AddCounter("ops", 2);
          } else {
            ref.Add(1);
          }
        }
        if (t == 0) ref.Add(UINT64_MAX);  // wraps: one less than the sum so far
        added.ArriveAndWait();
        checked.ArriveAndWait();
      }
    });
  }
  const uint64_t per_round = uint64_t{kThreads} * (kOps / 4 * 2 + kOps * 3 / 4) - 1;
  for (int round = 0; round < kRounds; round++) {
    added.ArriveAndWait();
    EXPECT_EQ(r.Counter("ops"), per_round) << round;
    EXPECT_EQ(r.TakeSnapshot().Counters.at("ops"), per_round);
    r.RemoveCounter("ops");
    EXPECT_FALSE(r.HasCounter("ops"));
    EXPECT_EQ(r.Counter("ops"), 0u);
    checked.ArriveAndWait();
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(r.HasCounter("ops"));
}

}  // namespace
}  // namespace vune::metrics
