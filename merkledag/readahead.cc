#include "merkledag/readahead.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "chan/task.h"

namespace vune::merkledag {

namespace {

using Clock = std::chrono::steady_clock;

// A fetch that took longer than this may have waited for the disk. Through
// the whole store stack a block served from the page cache takes about 8
// microseconds on one thread (a bare open, read and close about 6) and up to
// 20 with several readers; one read from this machine's disk took 50 to 60,
// and about 1% of cached fetches took longer than 40.
constexpr Clock::duration kSlowFetch = std::chrono::microseconds(40);
// While more readers run than the read-ahead started with, one retires after
// each run of this many fetches in a row (among all threads) that did not
// wait for the disk.
constexpr size_t kFastFetchesToRetire = 64;
// Another idle reader is woken (or started) only while at least this many
// identifiers wait for each reader already awake, so that a reader wakes for
// a batch of blocks rather than for each one.
constexpr size_t kIdsPerWake = 4;
// Identifiers a reader claims at once, at most.
constexpr size_t kClaimBatch = 8;

// The processors this process may run on: those of its affinity mask, fewer
// when its control group's quota allows less (hardware_concurrency counts
// every processor of the machine).
size_t Processors() {
  static const size_t n = [] {
    long long count = static_cast<long long>(std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
    if (FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
      long long quota = 0, period = 0;
      if (std::fscanf(f, "%lld %lld", &quota, &period) == 2 && quota > 0 && period > 0) {
        count = std::min<long long>(count, (quota + period - 1) / period);
      }
      std::fclose(f);
    }
    return static_cast<size_t>(std::max<long long>(1, count));
  }();
  return n;
}

// Whether the kernel accounts block input to each thread (getrusage's
// ru_inblock): it does when it keeps per-task I/O statistics, which it
// shows in /proc/self/io.
bool InputAccounted() {
  static const bool yes = ::access("/proc/self/io", F_OK) == 0;
  return yes;
}

long ThreadInput() {
  rusage u;
  if (::getrusage(RUSAGE_THREAD, &u) != 0) return 0;
  return u.ru_inblock;
}

// This thread's block input at its last look; -1 before the first.
thread_local long seen_input = -1;

// Whether a fetch that took `took` waited for the disk: it took far longer
// than a cached read and, where the kernel accounts block input, this
// thread's input grew since its last look. A fetch that was only slow
// because the thread lost its processor (a busy machine) does not count:
// more readers would not make it faster. Only slow fetches pay for the look.
bool WaitedForDisk(Clock::duration took) {
  if (took < kSlowFetch) return false;
  if (!InputAccounted()) return true;
  const long input = ThreadInput();
  const bool grew = input > seen_input;
  seen_input = input;
  return grew;
}

// Gives this thread its first look at its block input, so that the first
// slow fetch compares with input of its own.
void NoteInput() {
  if (seen_input < 0 && InputAccounted()) seen_input = ThreadInput();
}

// At most `limit` holders at once. Taking a free place costs one atomic
// operation; a taker that finds none sleeps on a condition variable.
class Gate {
 public:
  explicit Gate(size_t limit) : limit_(limit) {}

  void Acquire() {
    if (TryAcquire()) return;
    std::unique_lock<std::mutex> l(mu_);
    waiting_.fetch_add(1);
    cv_.wait(l, [this] { return TryAcquire(); });
    waiting_.fetch_sub(1);
  }

  // A releaser that sees nobody waiting skips the lock: a taker counts
  // itself waiting before its last try, so either it sees the freed place
  // or the releaser sees it and wakes it under the lock.
  void Release() {
    busy_.fetch_sub(1);
    if (waiting_.load() > 0) {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_one();
    }
  }

 private:
  bool TryAcquire() {
    size_t n = busy_.load();
    while (n < limit_) {
      if (busy_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }

  const size_t limit_;
  std::atomic<size_t> busy_{0};
  std::atomic<size_t> waiting_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Wake-ups and starts decided under the state's lock and carried out after
// it is released.
struct Actions {
  size_t wake_readers = 0;
  size_t start_readers = 0;
  bool wake_consumer = false;
};

}  // namespace

struct ReadAhead::State : std::enable_shared_from_this<ReadAhead::State> {
  State(DAGServicePtr d, chan::ContextPtr c, size_t max_readers, size_t decoders, size_t base)
      : dag(std::move(d)),
        split(SplitService(dag)),
        ctx(std::move(c)),
        max_readers(max_readers),
        base_readers(base),
        gate(decoders) {}

  // dag as a dagService whose Get can be split into fetch and decode, or
  // null.
  static dagService* SplitService(const DAGServicePtr& dag) {
    auto* ds = dynamic_cast<dagService*>(dag.get());
    return ds != nullptr && ds->Blocks != nullptr ? ds : nullptr;
  }

  // Reads c as Get does; *slow tells whether the fetch waited for the disk.
  ReadResult Read(cid::Cid c, bool* slow) {
    NoteInput();
    const Clock::time_point start = Clock::now();
    if (split == nullptr) {
      Result<NodePtr> n = dag->Get(ctx, c);
      *slow = WaitedForDisk(Clock::now() - start);
      return ReadResult{std::move(c), std::move(n)};
    }
    Result<blocks::BlockPtr> b = split->FetchBlock(ctx, c);
    *slow = WaitedForDisk(Clock::now() - start);
    if (!b.ok()) {
      Result<NodePtr> n = dagService::DecodeBlock(c, std::move(b));
      return ReadResult{std::move(c), std::move(n)};
    }
    gate.Acquire();
    Result<NodePtr> n = dagService::DecodeBlock(c, std::move(b));
    gate.Release();
    return ReadResult{std::move(c), std::move(n)};
  }

  // Under mu: wakes or starts readers while identifiers wait for them
  // (kIdsPerWake for each reader awake), up to base_readers started.
  void WakeLocked(Actions* act) {
    if (closed) return;
    size_t awake = readers - sleepers;
    while (queued.size() >= kIdsPerWake * (awake + 1)) {
      if (sleepers > 0) {
        WakeOneLocked(act);
      } else if (readers < base_readers) {
        ++readers;
        ++act->start_readers;
      } else {
        break;
      }
      ++awake;
    }
  }

  // Under mu, after a fetch that waited for the disk: one more reader for
  // the identifiers waiting, an idle one or a new one (up to max_readers).
  void GrowLocked(Actions* act) {
    if (closed || queued.empty()) return;
    if (sleepers > 0) {
      WakeOneLocked(act);
    } else if (readers < max_readers) {
      ++readers;
      ++act->start_readers;
    }
  }

  // Under mu: hands a sleeping reader a wake-up.
  void WakeOneLocked(Actions* act) {
    --sleepers;
    ++wakeups;
    ++act->wake_readers;
  }

  // Under mu: hands the reader's finished results to the consumer.
  void DeliverLocked(std::vector<ReadResult>* finished, Actions* act) {
    if (finished->empty()) return;
    if (done.empty()) {
      done.swap(*finished);
    } else {
      for (ReadResult& r : *finished) done.push_back(std::move(r));
      finished->clear();
    }
    hungry.store(false, std::memory_order_relaxed);
    if (consumer_waiting) {
      consumer_waiting = false;
      act->wake_consumer = true;
    }
  }

  void Carry(Actions* act) {
    for (; act->wake_readers > 0; --act->wake_readers) work.notify_one();
    for (; act->start_readers > 0; --act->start_readers) {
      chan::StartTask([st = shared_from_this()] { st->ReaderLoop(); });
    }
    if (act->wake_consumer) {
      act->wake_consumer = false;
      ready.notify_one();
    }
  }

  // How many identifiers a reader claims at once: its share of the queue
  // (half of it spread over the readers awake), at least one and at most
  // kClaimBatch. Several blocks per lock keep the readers from meeting on it;
  // a short queue is claimed one at a time, so that the consumer finds
  // identifiers left to read itself rather than waiting for a reader's.
  size_t ClaimLocked() const {
    const size_t awake = std::max<size_t>(1, readers - sleepers);
    return std::clamp<size_t>(queued.size() / (2 * awake), 1, kClaimBatch);
  }

  // Under mu: records how the fetches since the last call went. A fetch
  // that waited for the disk restarts the streak of fast ones and asks for
  // one more reader.
  void NoteFetchesLocked(size_t fast, bool slow, Actions* act) {
    if (slow) {
      fast_streak = 0;
      GrowLocked(act);
    } else {
      fast_streak += fast;
    }
  }

  // A reader thread: claims queued identifiers, reads them and hands the
  // results over, until the read-ahead closes or it retires. While more
  // than base_readers run, a reader retires when it finds nothing to read,
  // and one reader retires after each kFastFetchesToRetire fetches in a row
  // (among all threads) that did not wait for the disk. Results are handed
  // over when the reader comes back for more identifiers, or at once when
  // the consumer found none finished or a fetch was slow.
  void ReaderLoop() {
    Actions act;
    std::vector<cid::Cid> claimed;
    std::vector<ReadResult> finished;
    size_t fast = 0;
    bool slow = false;
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      if (closed) break;
      DeliverLocked(&finished, &act);
      NoteFetchesLocked(fast, slow, &act);
      fast = 0;
      slow = false;
      const bool extra = readers > base_readers;
      if (extra && fast_streak >= kFastFetchesToRetire) {
        fast_streak = 0;
        break;
      }
      if (queued.empty()) {
        if (extra) break;
        if (act.wake_readers + act.start_readers > 0 || act.wake_consumer) {
          l.unlock();
          Carry(&act);
          l.lock();
          continue;
        }
        ++sleepers;
        work.wait(l, [this] { return wakeups > 0 || closed; });
        if (closed) break;
        --wakeups;
        continue;
      }
      for (size_t n = ClaimLocked(); n > 0 && !queued.empty(); --n) {
        claimed.push_back(std::move(queued.front()));
        queued.pop_front();
      }
      l.unlock();
      Carry(&act);
      for (size_t i = 0; i < claimed.size(); ++i) {
        if (stopped.load(std::memory_order_relaxed)) break;
        bool waited = false;
        finished.push_back(Read(std::move(claimed[i]), &waited));
        if (waited) {
          slow = true;
        } else {
          ++fast;
        }
        const bool more = i + 1 < claimed.size();
        // One reader answers a hungry consumer; the others keep their
        // batches, so that they do not all meet on the lock.
        const bool answer = hungry.load(std::memory_order_relaxed) &&
                            hungry.exchange(false, std::memory_order_relaxed);
        if (more && (slow || answer)) {
          l.lock();
          if (closed) break;
          DeliverLocked(&finished, &act);
          NoteFetchesLocked(fast, slow, &act);
          fast = 0;
          slow = false;
          l.unlock();
          Carry(&act);
        }
      }
      claimed.clear();
      if (!l.owns_lock()) l.lock();
    }
    --readers;
    l.unlock();
    Carry(&act);
  }

  const DAGServicePtr dag;
  dagService* const split;
  const chan::ContextPtr ctx;
  const size_t max_readers;
  const size_t base_readers;
  Gate gate;

  std::mutex mu;
  std::condition_variable work;   // readers: a wake-up handed out, or closed
  std::condition_variable ready;  // the consumer: a result finished
  // Guarded by mu.
  std::deque<cid::Cid> queued;
  std::vector<ReadResult> done;
  size_t readers = 0;      // reader threads started and not ended
  size_t sleepers = 0;     // readers asleep and not handed a wake-up
  size_t wakeups = 0;      // wake-ups handed out and not yet taken
  size_t fast_streak = 0;  // fetches in a row that did not wait for the disk
  bool closed = false;
  // closed, for readers to test without the lock before each read.
  std::atomic<bool> stopped{false};
  bool consumer_waiting = false;  // the consumer sleeps for a result
  // Set under mu by a consumer that found no finished result, cleared by the
  // next hand-over; readers test it without the lock after each read, to
  // hand their results over at once rather than at the end of their claim.
  std::atomic<bool> hungry{false};
};

namespace {

size_t DepthOf(const ReadAhead::Options& o) { return std::max<size_t>(1, o.depth); }

size_t WindowOf(const ReadAhead::Options& o) {
  if (o.window == ReadAhead::kAuto) return ReadAhead::kWindowPerDepth * DepthOf(o);
  return std::max<size_t>(1, o.window);
}

}  // namespace

ReadAhead::ReadAhead(DAGServicePtr dag, chan::ContextPtr ctx)
    : ReadAhead(std::move(dag), std::move(ctx), Options()) {}

ReadAhead::ReadAhead(DAGServicePtr dag, chan::ContextPtr ctx, const Options& options)
    : st_([&] {
        // The consumer is one of the `depth` threads that may read at once.
        const size_t max_readers = DepthOf(options) - 1;
        const size_t decoders =
            options.decoders == kAuto ? Processors() : std::max<size_t>(1, options.decoders);
        size_t base = options.readers;
        if (base == kAuto) base = std::min(kMaxBaseReaders, decoders - 1);
        return std::make_shared<State>(std::move(dag), std::move(ctx), max_readers, decoders,
                                       std::min(base, max_readers));
      }()),
      window_(WindowOf(options)) {}

ReadAhead::~ReadAhead() { Close(); }

void ReadAhead::Submit(cid::Cid c) {
  if (closed_) return;
  ++outstanding_;
  pending_.push_back(std::move(c));
  if (pending_.size() >= kSubmitBatch) Flush();
}

void ReadAhead::Flush() {
  if (pending_.empty()) return;
  Actions act;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    for (cid::Cid& c : pending_) st_->queued.push_back(std::move(c));
    st_->WakeLocked(&act);
  }
  pending_.clear();
  st_->Carry(&act);
}

std::optional<ReadResult> ReadAhead::Next() { return Take(/*wait=*/true); }

std::optional<ReadResult> ReadAhead::TryNext() { return Take(/*wait=*/false); }

std::optional<ReadResult> ReadAhead::Take(bool wait) {
  if (closed_ || outstanding_ == 0) return std::nullopt;
  if (next_taken_ == taken_.size()) {
    Flush();
    taken_.clear();
    next_taken_ = 0;
    State& st = *st_;
    std::unique_lock<std::mutex> l(st.mu);
    while (st.done.empty()) {
      st.hungry.store(true, std::memory_order_relaxed);
      if (!st.queued.empty()) {
        // Nothing finished: read one here rather than sleep.
        cid::Cid c = std::move(st.queued.front());
        st.queued.pop_front();
        l.unlock();
        bool slow = false;
        ReadResult r = st.Read(std::move(c), &slow);
        if (slow) {
          Actions act;
          l.lock();
          st.GrowLocked(&act);
          l.unlock();
          st.Carry(&act);
        }
        --outstanding_;
        return r;
      }
      if (!wait) return std::nullopt;
      st.consumer_waiting = true;
      st.ready.wait(l, [&st] { return !st.done.empty(); });
      st.consumer_waiting = false;
    }
    taken_.swap(st.done);
  }
  --outstanding_;
  return std::move(taken_[next_taken_++]);
}

void ReadAhead::Close() {
  if (closed_) return;
  closed_ = true;
  outstanding_ = 0;
  pending_.clear();
  std::deque<cid::Cid> queued;
  std::vector<ReadResult> done;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->closed = true;
    st_->stopped.store(true, std::memory_order_relaxed);
    queued.swap(st_->queued);
    done.swap(st_->done);
  }
  st_->work.notify_all();
  taken_.clear();
  next_taken_ = 0;
}

}  // namespace vune::merkledag
