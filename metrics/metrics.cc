#include "metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/abort.h"
#include "base/init_once.h"

namespace vune::metrics {

namespace {

// Number of significant bits of v (0 for 0).
int BitLength(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// Shards that threads write into are aligned to this, so that no two share
// a cache line.
constexpr size_t kCacheLine = 64;

// The shard of every counter and histogram that the calling thread records
// into: assigned round robin at the thread's first recording, then fixed.
int ThisThreadsShardIndex() {
  static std::atomic<unsigned> next{0};
  thread_local const int index = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) %
                                                  static_cast<unsigned>(kShards));
  return index;
}

}  // namespace

const GaugeSuffix kGaugeSuffixes[6] = {
    {".P50", 50}, {".P75", 75}, {".P90", 90}, {".P95", 95}, {".P99", 99}, {".P999", 99.9},
};

const char kPublishedName[] = "metrics";

// ---------------------------------------------------------------------------
// HdrHistogram

void HdrHistogram::FreeDeleter::operator()(int64_t* p) const { std::free(p); }

HdrHistogram::HdrHistogram(int64_t lowest, int64_t highest, int sigfigs) {
  if (lowest < 1) lowest = 1;
  if (sigfigs < 1 || sigfigs > 5)
    Abort(StringPrintf("histogram: sigfigs %d out of range", sigfigs));
  if (highest < 2 * lowest) {
    Abort(StringPrintf("histogram: highest %" PRId64 " below twice lowest %" PRId64, highest,
                       lowest));
  }
  // Values up to 2 * 10^sigfigs are told apart exactly in the first bucket.
  int64_t single_unit_limit = 2;
  for (int i = 0; i < sigfigs; i++) single_unit_limit *= 10;
  int sub_bucket_count_magnitude = BitLength(static_cast<uint64_t>(single_unit_limit - 1));
  sub_bucket_half_count_magnitude_ =
      (sub_bucket_count_magnitude < 1 ? 1 : sub_bucket_count_magnitude) - 1;
  unit_magnitude_ = BitLength(static_cast<uint64_t>(lowest)) - 1;
  sub_bucket_count_ = int64_t{1} << (sub_bucket_half_count_magnitude_ + 1);
  sub_bucket_half_count_ = sub_bucket_count_ / 2;
  sub_bucket_mask_ = (sub_bucket_count_ - 1) << unit_magnitude_;

  // Enough power-of-two buckets for the end of the last to reach highest.
  int64_t smallest_untrackable = sub_bucket_count_ << unit_magnitude_;
  int buckets = 1;
  while (smallest_untrackable < highest) {
    if (smallest_untrackable > INT64_MAX / 2) {
      buckets++;
      smallest_untrackable = INT64_MAX;
      break;
    }
    smallest_untrackable <<= 1;
    buckets++;
  }
  bucket_count_ = buckets;
  highest_trackable_ = smallest_untrackable == INT64_MAX ? INT64_MAX : smallest_untrackable - 1;
  counts_len_ =
      static_cast<size_t>(bucket_count_ + 1) * static_cast<size_t>(sub_bucket_half_count_);
  first_used_ = counts_len_;
  counts_.reset(static_cast<int64_t*>(std::calloc(counts_len_, sizeof(int64_t))));
  if (!counts_) Abort("histogram: out of memory");
}

// Or-ing in the mask puts small values in bucket 0 instead of giving a negative index. In the
// example layout, 100 | 31 is 127, 7 bits long, so the bucket is 7 - 0 - 5 = 2.
int HdrHistogram::BucketIndex(int64_t value) const {
  return BitLength(static_cast<uint64_t>(value | sub_bucket_mask_)) - unit_magnitude_ -
         (sub_bucket_half_count_magnitude_ + 1);
}

// Continuing with 100 in bucket 2: the sub-bucket is 100 >> 2 = 25, the base is 3 << 4 = 48, and
// the slot is 48 + (25 - 16) = 57.
size_t HdrHistogram::CountsIndex(int64_t value) const {
  int bucket = BucketIndex(value);
  int64_t sub_bucket = value >> (bucket + unit_magnitude_);
  int64_t base = static_cast<int64_t>(bucket + 1) << sub_bucket_half_count_magnitude_;
  return static_cast<size_t>(base + (sub_bucket - sub_bucket_half_count_));
}

int64_t HdrHistogram::ValueFromIndex(size_t index) const {
  int64_t bucket = static_cast<int64_t>(index >> sub_bucket_half_count_magnitude_) - 1;
  int64_t sub_bucket =
      static_cast<int64_t>(index & static_cast<size_t>(sub_bucket_half_count_ - 1)) +
      sub_bucket_half_count_;
  if (bucket < 0) {
    sub_bucket -= sub_bucket_half_count_;
    bucket = 0;
  }
  return sub_bucket << (bucket + unit_magnitude_);
}

// Top of the range that shares a slot with value: in the example layout 100 to 103 share one, so
// 100 gives 103.
int64_t HdrHistogram::HighestEquivalentValue(int64_t value) const {
  int bucket = BucketIndex(value);
  int64_t sub_bucket = value >> (bucket + unit_magnitude_);
  int64_t lowest_equivalent = sub_bucket << (bucket + unit_magnitude_);
  int64_t range = int64_t{1} << (unit_magnitude_ + bucket);
  return lowest_equivalent + (range - 1);
}

bool HdrHistogram::Record(int64_t value, int64_t count) {
  if (value < 0 || value > highest_trackable_) return false;
  size_t i = CountsIndex(value);
  counts_[i] += count;
  total_count_ += count;
  first_used_ = std::min(first_used_, i);
  last_used_ = std::max(last_used_, i);
  return true;
}

void HdrHistogram::Reset() {
  if (first_used_ <= last_used_) {
    std::memset(counts_.get() + first_used_, 0, (last_used_ - first_used_ + 1) * sizeof(int64_t));
  }
  first_used_ = counts_len_;
  last_used_ = 0;
  total_count_ = 0;
}

void HdrHistogram::Add(const HdrHistogram& other) {
  if (other.counts_len_ != counts_len_ || other.unit_magnitude_ != unit_magnitude_) {
    Abort("histogram: adding a histogram of another layout");
  }
  if (other.first_used_ > other.last_used_) return;
  for (size_t i = other.first_used_; i <= other.last_used_; i++) counts_[i] += other.counts_[i];
  first_used_ = std::min(first_used_, other.first_used_);
  last_used_ = std::max(last_used_, other.last_used_);
  total_count_ += other.total_count_;
}

int64_t HdrHistogram::ValueAtPercentile(double percentile) const {
  if (total_count_ == 0) return 0;
  if (percentile > 100) percentile = 100;
  if (percentile < 0) percentile = 0;
  auto wanted = static_cast<int64_t>(percentile / 100 * static_cast<double>(total_count_) + 0.5);
  if (wanted < 1) wanted = 1;
  int64_t running = 0;
  for (size_t i = first_used_; i <= last_used_; i++) {
    running += counts_[i];
    if (running >= wanted) return HighestEquivalentValue(ValueFromIndex(i));
  }
  return 0;  // not reached: the counts add up to total_count_
}

// ---------------------------------------------------------------------------
// WindowedHistogram

struct alignas(kCacheLine) WindowedHistogram::Shard {
  static_assert(kWindows == 5, "one initialiser per window");
  Shard(int64_t lowest, int64_t highest, int sigfigs, int current_window)
      : windows{{lowest, highest, sigfigs},
                {lowest, highest, sigfigs},
                {lowest, highest, sigfigs},
                {lowest, highest, sigfigs},
                {lowest, highest, sigfigs}},
        current(current_window) {}

  std::mutex mu;
  // Guarded by mu.
  HdrHistogram windows[kWindows];
  int current;
};

WindowedHistogram::WindowedHistogram(std::string name, int64_t lowest, int64_t highest, int sigfigs)
    : name_(std::move(name)),
      lowest_(lowest),
      highest_(highest),
      sigfigs_(sigfigs),
      // Also checks the range now, though no shard is made yet.
      highest_trackable_(HdrHistogram(lowest, highest, sigfigs).HighestTrackableValue()) {}

WindowedHistogram::~WindowedHistogram() {
  for (auto& s : shards_) delete s.load(std::memory_order_relaxed);
}

WindowedHistogram::Shard* WindowedHistogram::ThisThreadsShard() {
  std::atomic<Shard*>& slot = shards_[ThisThreadsShardIndex()];
  Shard* s = slot.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  std::lock_guard<std::mutex> l(mu_);
  s = slot.load(std::memory_order_relaxed);
  if (s == nullptr) {
    // Made under mu_, so it starts in the window that is current now and no
    // rotation runs before it is published.
    s = new Shard(lowest_, highest_, sigfigs_, current_);
    slot.store(s, std::memory_order_release);
  }
  return s;
}

template <typename F>
void WindowedHistogram::ForEachShardLocked(F&& f) const {
  // Shards are made only under mu_, which the caller holds, so this set stays
  // as it is until the end.
  Shard* made[kShards];
  int n = 0;
  for (const auto& slot : shards_) {
    if (Shard* s = slot.load(std::memory_order_acquire)) made[n++] = s;
  }
  for (int i = 0; i < n; i++) made[i]->mu.lock();
  for (int i = 0; i < n; i++) f(*made[i]);
  for (int i = n - 1; i >= 0; i--) made[i]->mu.unlock();
}

Error WindowedHistogram::Record(int64_t value, int64_t count) {
  if (value < 0 || value > highest_trackable_) {
    return Error::Format("%s: value %" PRId64 " is too large to be recorded", name_.c_str(), value);
  }
  Shard* s = ThisThreadsShard();
  std::lock_guard<std::mutex> l(s->mu);
  s->windows[s->current].Record(value, count);
  return Error();
}

void WindowedHistogram::Rotate() {
  std::lock_guard<std::mutex> l(mu_);
  current_ = (current_ + 1) % kWindows;
  ForEachShardLocked([next = current_](Shard& s) {
    s.current = next;
    s.windows[next].Reset();
  });
}

int64_t WindowedHistogram::ValueAtPercentile(double percentile) const {
  HdrHistogram merged(lowest_, highest_, sigfigs_);
  std::lock_guard<std::mutex> l(mu_);
  ForEachShardLocked([&merged](Shard& s) {
    for (const auto& w : s.windows) merged.Add(w);
  });
  return merged.ValueAtPercentile(percentile);
}

int64_t WindowedHistogram::TotalCount() const {
  int64_t n = 0;
  std::lock_guard<std::mutex> l(mu_);
  ForEachShardLocked([&n](Shard& s) {
    for (const auto& w : s.windows) n += w.TotalCount();
  });
  return n;
}

// ---------------------------------------------------------------------------
// Registry

namespace {
// Lets the counter table be searched with a string_view without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

// One counter's value: the sum, modulo 2^64, of one slot per shard, each on
// a cache line of its own, so that threads adding at once never write the
// same line. The table's entry and the CounterRefs that found it share it;
// removal marks it gone before the entry is dropped, so a handle that still
// holds it looks the name up again. The flag, read on every add and written
// once, has a line to itself as well.
struct Registry::CounterCell {
  struct alignas(kCacheLine) Slot {
    std::atomic<uint64_t> value{0};
  };

  void Add(uint64_t n) {
    slots[ThisThreadsShardIndex()].value.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Sum() const {
    uint64_t sum = 0;
    for (const Slot& s : slots) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

  alignas(kCacheLine) std::atomic<bool> present{true};
  Slot slots[kShards];
};

// The two mutexes are never held together here. A histogram's own mu_ is taken while histogram_mu
// is held, so code under mu_ must not call back into the registry.
struct Registry::State {
  mutable std::mutex counter_mu;
  std::unordered_map<std::string, std::shared_ptr<CounterCell>, StringHash, std::equal_to<>>
      counters;

  // The entry for name, made (at 0) when absent; counter_mu held.
  const std::shared_ptr<CounterCell>& CellLocked(std::string_view name) {
    // The returned reference survives rehashing but not erasure, so it may be used only while
    // counter_mu is held.
    auto it = counters.find(name);
    if (it == counters.end()) {
      it = counters.emplace(std::string(name), std::make_shared<CounterCell>()).first;
    }
    return it->second;
  }

  mutable std::mutex histogram_mu;
  // Ordered by name so snapshots and rotation visit histograms in a fixed order.
  std::map<std::string, Histogram, std::less<>> histograms;
};

Registry::Registry() : state_(std::make_shared<State>()) {}

// A duplicate name ends the process; a name can be used again once its histogram is removed.
Histogram Registry::RegisterHistogram(const std::string& name, int64_t lowest, int64_t highest,
                                      int sigfigs) {
  std::lock_guard<std::mutex> l(state_->histogram_mu);
  if (state_->histograms.count(name) != 0) Abort(name + " already exists");
  auto h = std::make_shared<WindowedHistogram>(name, lowest, highest, sigfigs);
  state_->histograms.emplace(name, h);
  return h;
}

// Drops only the registry's reference. Others holding the handle can still record, but the
// histogram no longer rotates with the registry or shows in snapshots.
void Registry::RemoveHistogram(const Histogram& h) {
  if (!h) return;
  std::lock_guard<std::mutex> l(state_->histogram_mu);
  auto it = state_->histograms.find(h->name());
  // Only the registered handle itself is removed, never a later namesake.
  if (it != state_->histograms.end() && it->second == h) state_->histograms.erase(it);
}

void Registry::AddCounter(std::string_view name, uint64_t n) {
  std::lock_guard<std::mutex> l(state_->counter_mu);
  state_->CellLocked(name)->Add(n);
}

void Registry::RemoveCounter(std::string_view name) {
  std::lock_guard<std::mutex> l(state_->counter_mu);
  auto it = state_->counters.find(name);
  if (it != state_->counters.end()) {
    it->second->present.store(false, std::memory_order_release);
    state_->counters.erase(it);
  }
}

uint64_t Registry::Counter(std::string_view name) const {
  std::lock_guard<std::mutex> l(state_->counter_mu);
  auto it = state_->counters.find(name);
  return it == state_->counters.end() ? 0 : it->second->Sum();
}

bool Registry::HasCounter(std::string_view name) const {
  std::lock_guard<std::mutex> l(state_->counter_mu);
  return state_->counters.find(name) != state_->counters.end();
}

Histogram Registry::FindHistogram(std::string_view name) const {
  std::lock_guard<std::mutex> l(state_->histogram_mu);
  auto it = state_->histograms.find(name);
  return it == state_->histograms.end() ? nullptr : it->second;
}

CounterRef::CounterRef(Registry& registry, std::string name)
    : state_(registry.state_), name_(std::move(name)) {}

CounterRef::~CounterRef() = default;

void CounterRef::Add(uint64_t n) {
  Registry::CounterCell* c = cell_.load(std::memory_order_acquire);
  if (c != nullptr && c->present.load(std::memory_order_acquire)) {
    c->Add(n);
    return;
  }
  // First use, or the counter was removed since: find or make it by name.
  std::lock_guard<std::mutex> l(state_->counter_mu);
  const std::shared_ptr<Registry::CounterCell>& cell = state_->CellLocked(name_);
  if (cell.get() != c) {
    // Cells once used stay held: another thread may still add into one.
    held_.push_back(cell);
    cell_.store(cell.get(), std::memory_order_release);
  }
  cell->Add(n);
}

void Registry::RotateHistograms() {
  std::lock_guard<std::mutex> l(state_->histogram_mu);
  for (auto& [name, h] : state_->histograms) h->Rotate();
}

Snapshot Registry::TakeSnapshot() const {
  Snapshot s;
  {
    std::lock_guard<std::mutex> l(state_->counter_mu);
    for (const auto& [name, cell] : state_->counters) {
      s.Counters.emplace(name, cell->Sum());
    }
  }
  std::lock_guard<std::mutex> l(state_->histogram_mu);
  for (const auto& [name, h] : state_->histograms) {
    for (const auto& g : kGaugeSuffixes)
      s.Gauges[name + g.suffix] = h->ValueAtPercentile(g.percentile);
  }
  return s;
}

void Registry::StartRotation() {
  // Captures a copy of the shared pointer rather than this, so the state outlives the Registry.
  // The loop has no exit, and each further call would add a thread and speed up rotation.
  std::thread([state = state_] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      std::lock_guard<std::mutex> l(state->histogram_mu);
      for (auto& [name, h] : state->histograms) h->Rotate();
    }
  }).detach();
}

namespace {
Registry* default_registry = nullptr;
}  // namespace

Registry& Registry::Default() {
  if (default_registry == nullptr) Abort("metrics: registry used before metrics::Init");
  return *default_registry;
}

Snapshot Published() { return Registry::Default().TakeSnapshot(); }

void Init() {
  static InitOnce once;
  once.Run([] {
    default_registry = new Registry();  // never destroyed: its task runs until exit
    default_registry->StartRotation();
  });
}

}  // namespace vune::metrics
