// In-process metrics registry: counters by name and windowed high-dynamic-range
// histograms, with percentile gauges derived from the histograms.
//
// Counters are unsigned 64-bit values keyed by name. A counter enters the
// registry at its first increment; a counter that was never incremented (or
// was removed) is absent and reads as 0.
//
// A histogram is registered under a unique name with its lowest value, highest
// value and number of significant decimal digits and is then addressed by the
// handle the registry returns. Each histogram keeps five windows; recordings
// go into the current window. The registry's rotation task wakes every 60
// seconds and rotates every registered histogram: the next window in cyclic
// order is cleared and becomes current. Six gauges are derived from every
// histogram, its name followed by ".P50", ".P75", ".P90", ".P95", ".P99" and
// ".P999": those percentiles of its five windows merged, computed when a
// snapshot is taken.
//
// Recording is sharded so that threads recording at once share no lock and
// no written cache line: every thread is assigned one of kShards shards at
// its first recording (round robin), and each counter and histogram keeps one
// cell per shard. Every read (a counter's value, a percentile, a total, the
// snapshot) is of the sum of all shards.
//
// Locking: the table of counters is guarded by one counter mutex; a counter's
// cells are atomics, which a CounterRef increments without the mutex once it
// has found its counter. The table of histograms is guarded by the registry's
// histogram mutex. Each histogram has a mutex of its own, which orders its
// rotation, its reads and the making of its shards, and each of its shards a
// mutex, which a recording thread takes alone. The rotation and the
// snapshot take the histogram mutex, then each histogram's mutex and all of
// its shards' mutexes at once (in shard order), so that a rotation or a read
// happens at one instant for every shard. Every operation here is safe to
// call from any thread.
#ifndef VUNE_METRICS_METRICS_H_
#define VUNE_METRICS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vune::metrics {

// The number of shards of every counter and histogram. A thread records into
// the shard it was assigned; threads beyond this number share shards (and
// their locks) but stay correct.
inline constexpr int kShards = 16;

// One high-dynamic-range histogram: counts of values in buckets whose width
// keeps the requested number of significant decimal digits.
//
// Layout: bucket 0 holds sub_bucket_count values at unit resolution; every
// further bucket covers the next power-of-two range with half as many
// sub-buckets, each twice as wide as in the bucket before. There are enough
// buckets for the end of the last one to reach the registered highest value,
// and every value up to that end (HighestTrackableValue) is accepted; it can
// lie a little above or just below the registered highest value.
//
// Not thread-safe: WindowedHistogram guards its windows.
class HdrHistogram {
 public:
  // lowest: the smallest value told apart from 0 (values below 1 count as 1);
  // highest: the largest value to be tracked; sigfigs: 1 to 5. Aborts on a
  // range that cannot be laid out (highest < 2 * lowest, sigfigs outside 1..5):
  // that is a programming error of the caller.
  HdrHistogram(int64_t lowest, int64_t highest, int sigfigs);

  HdrHistogram(const HdrHistogram&) = delete;
  HdrHistogram& operator=(const HdrHistogram&) = delete;

  // Counts value count times (count >= 1). Returns false, and counts
  // nothing, when value is negative or above HighestTrackableValue().
  bool Record(int64_t value, int64_t count = 1);

  // Forgets every recorded value.
  void Reset();

  // Adds every count of other, which must have the same layout (made with
  // the same arguments).
  void Add(const HdrHistogram& other);

  // The value below which percentile (0 to 100) percent of the recorded
  // values lie: the highest value equivalent to the first bin at which the
  // running count reaches that share. 0 when nothing is recorded.
  int64_t ValueAtPercentile(double percentile) const;

  // Number of values recorded.
  int64_t TotalCount() const { return total_count_; }

  // The largest value Record accepts.
  int64_t HighestTrackableValue() const { return highest_trackable_; }

  // The largest value counted in the same bin as value (value must be in
  // range).
  int64_t HighestEquivalentValue(int64_t value) const;

 private:
  int BucketIndex(int64_t value) const;
  size_t CountsIndex(int64_t value) const;
  int64_t ValueFromIndex(size_t index) const;

  int unit_magnitude_;
  int sub_bucket_half_count_magnitude_;
  int64_t sub_bucket_count_;
  int64_t sub_bucket_half_count_;
  int64_t sub_bucket_mask_;
  int bucket_count_;
  int64_t highest_trackable_;
  int64_t total_count_ = 0;
  // The range of counts that may be non-zero (empty when first > last):
  // Reset and Add touch only it, so the pages of counts never recorded into
  // stay untouched.
  size_t first_used_;
  size_t last_used_ = 0;
  // Zeroed memory from calloc, so windows never recorded into cost no pages.
  struct FreeDeleter {
    void operator()(int64_t* p) const;
  };
  std::unique_ptr<int64_t[], FreeDeleter> counts_;
  size_t counts_len_;
};

// A registered histogram: five windows, each the sum of the same window of
// the histogram's shards. A shard (five HdrHistogram windows under a mutex of
// its own) is made at the first recording of a thread assigned to it, so a
// histogram recorded into by one thread has one shard. Handles (shared
// pointers) stay valid after the histogram is removed from the registry;
// recording into a removed histogram is harmless and unseen.
//
// Cost of a shard: 512 bytes (its mutex and five windows, on cache lines of
// their own) plus each window's counts, calloc'ed: for 3 significant digits
// 8 KiB per power of two of range (168 KiB for 0 to 10^9, 184 KiB for 0 to
// 2^32), of which only the pages holding recorded values are ever touched
// (rotation clears only the range recorded into). At most kShards shards are
// made, whatever the number of threads.
//
// All methods are safe to call from any thread.
class WindowedHistogram {
 public:
  static constexpr int kWindows = 5;

  // Aborts on a range HdrHistogram cannot lay out, as HdrHistogram does.
  WindowedHistogram(std::string name, int64_t lowest, int64_t highest, int sigfigs);
  ~WindowedHistogram();

  WindowedHistogram(const WindowedHistogram&) = delete;
  WindowedHistogram& operator=(const WindowedHistogram&) = delete;

  const std::string& name() const { return name_; }

  // Records value count times (count >= 1) into the current window of the
  // calling thread's shard, taking only that shard's mutex. A value the
  // histogram cannot hold is not recorded and gives the error
  // "<name>: value <value> is too large to be recorded".
  Error Record(int64_t value, int64_t count = 1);

  // Clears the next window in cyclic order and makes it current, in every
  // shard at once.
  void Rotate();

  // The percentile (0 to 100) of the five windows of every shard merged.
  int64_t ValueAtPercentile(double percentile) const;

  // Number of values in the five windows of every shard together.
  int64_t TotalCount() const;

  // The largest value Record accepts.
  int64_t HighestTrackableValue() const { return highest_trackable_; }

 private:
  struct Shard;

  // The calling thread's shard, made when absent.
  Shard* ThisThreadsShard();

  // Calls f(shard) for every shard made so far, holding the mutexes of all
  // those shards at once; mu_ must be held.
  template <typename F>
  void ForEachShardLocked(F&& f) const;

  const std::string name_;
  const int64_t lowest_, highest_;
  const int sigfigs_;
  const int64_t highest_trackable_;
  // Null until made; set once under mu_, owned here, freed by the destructor.
  std::atomic<Shard*> shards_[kShards] = {};
  // Guards making shards and current_; see ForEachShardLocked.
  mutable std::mutex mu_;
  // The current window; every shard keeps a copy under its own mutex.
  int current_ = 0;
};

using Histogram = std::shared_ptr<WindowedHistogram>;

// The record published under the in-process name "metrics": every counter by
// name and every gauge by name.
struct Snapshot {
  std::map<std::string, uint64_t> Counters;
  std::map<std::string, int64_t> Gauges;
};

// The suffixes of the six gauges derived from each histogram, with the
// percentile each one reports.
struct GaugeSuffix {
  const char* suffix;
  double percentile;
};
extern const GaugeSuffix kGaugeSuffixes[6];

class CounterRef;

// A registry of counters and histograms. The process-wide one is Default();
// tests make their own, whose rotation they drive with RotateHistograms().
class Registry {
 public:
  // An empty registry with no rotation task.
  Registry();

  // Registers a histogram and returns its handle. Aborts with the message
  // name + " already exists" when a histogram of that name is registered
  // (a programming error of the caller), and on a range HdrHistogram cannot
  // lay out.
  Histogram RegisterHistogram(const std::string& name, int64_t lowest, int64_t highest,
                              int sigfigs);

  // Removes the histogram from the registry (its gauges go with it). The
  // handle itself stays usable. Removing one that is not registered (or a
  // null handle) does nothing.
  void RemoveHistogram(const Histogram& h);

  // Adds n (into the calling thread's shard) to the counter called name,
  // which starts at 0 if absent. Values wrap modulo 2^64.
  void AddCounter(std::string_view name, uint64_t n);

  // Removes the counter called name; absent ones are ignored.
  void RemoveCounter(std::string_view name);

  // The value of the counter called name (the sum of its shards); 0 when
  // absent.
  uint64_t Counter(std::string_view name) const;

  // Whether a counter called name is present.
  bool HasCounter(std::string_view name) const;

  // The registered histogram called name, or null.
  Histogram FindHistogram(std::string_view name) const;

  // Rotates every registered histogram, holding the histogram mutex. The
  // rotation task calls this every 60 seconds.
  void RotateHistograms();

  // Every counter, and the six gauges of every registered histogram.
  Snapshot TakeSnapshot() const;

  // Starts the rotation task: a detached thread that wakes every 60 seconds
  // and calls RotateHistograms, for as long as the process runs. It shares
  // ownership of the registry's state, so it never touches freed memory.
  // Call at most once per registry.
  void StartRotation();

  // The process-wide registry, made (with its rotation task started) by
  // Init(). Never destroyed.
  static Registry& Default();

 private:
  friend class CounterRef;
  struct CounterCell;
  struct State;
  std::shared_ptr<State> state_;
};

// A handle on the counter called name in a registry, for callers that add
// to one counter often. Add(n) has the effect of the registry's
// AddCounter(name, n) — the counter enters the registry at its first
// increment, and after RemoveCounter the next Add makes it anew at 0 + n —
// but once the handle has found the counter it adds with one atomic
// increment into the calling thread's shard of it (a cache line no other
// shard uses), without the counter mutex or the lookup by name. Reads and
// removals stay by name. Add may be called from any thread.
class CounterRef {
 public:
  CounterRef(Registry& registry, std::string name);
  ~CounterRef();
  CounterRef(const CounterRef&) = delete;
  CounterRef& operator=(const CounterRef&) = delete;

  const std::string& name() const { return name_; }

  void Add(uint64_t n);

 private:
  const std::shared_ptr<Registry::State> state_;
  const std::string name_;
  // The counter's value as last found; null before the first Add.
  std::atomic<Registry::CounterCell*> cell_{nullptr};
  // Every value cell_ has pointed to, kept alive; guarded by the counter mutex.
  std::vector<std::shared_ptr<Registry::CounterCell>> held_;
};

// The snapshot published under the in-process name "metrics": that of the
// process-wide registry. Nothing in the system reads it.
Snapshot Published();

// The in-process name the snapshot is published under: "metrics".
extern const char kPublishedName[];

// Makes the process-wide registry and starts its rotation task; idempotent.
void Init();

}  // namespace vune::metrics

#endif  // VUNE_METRICS_METRICS_H_
