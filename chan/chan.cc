#include "chan/chan.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "chan/context.h"

namespace vune::chan {

namespace internal {

namespace {

constexpr size_t kMaxCases = 8;

// The processors this process may run on: those of its affinity mask, fewer
// when its control group's quota allows less (hardware_concurrency counts
// every processor of the machine).
int Processors() {
  static const int n = [] {
    int count = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
    if (FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
      long long quota = 0, period = 0;
      if (std::fscanf(f, "%lld %lld", &quota, &period) == 2 && quota > 0 && period > 0) {
        count = std::min<long long>(count, (quota + period - 1) / period);
      }
      std::fclose(f);
    }
    return std::max(1, count);
  }();
  return n;
}

bool Multicore() { return Processors() > 1; }

// How long a waiter spins before it goes to sleep, in microseconds. In a
// busy listing most waits end within a microsecond or two, while waking a
// sleeping thread costs far more (hundreds of microseconds on a virtual
// machine whose idle processors halt), and a sleeper that wakes late stalls
// every stage behind it.
constexpr int kWaitSpinUs = 500;
// How long a contended lock spins before its taker sleeps; critical sections
// are a few moves long.
constexpr int kLockSpinUs = 100;

// How many threads may spin in waits at once: one fewer than the processors,
// at least one. A waiter beyond that sleeps at once, so that a crowd of
// waiting tasks (a graph walk starts dozens) never takes the processors from
// the threads that would wake them.
int SpinnerLimit() {
  static const int limit = std::max(1, Processors() - 1);
  return limit;
}
std::atomic<int> wait_spinners{0};

// Spins until done() holds or about budget_us microseconds have passed;
// returns done()'s last answer. Past the first few microseconds it yields
// between rounds: when the process has more runnable threads than
// processors, the thread it waits for may be waiting for this processor.
template <class Done>
bool SpinFor(Done done, int budget_us) {
  auto deadline = std::chrono::steady_clock::time_point();
  for (uint32_t i = 0;; ++i) {
    if (done()) return true;
    CpuRelax();
    if ((i & 63) == 63) {
      auto now = std::chrono::steady_clock::now();
      if (deadline == std::chrono::steady_clock::time_point()) {
        deadline = now + std::chrono::microseconds(budget_us);
      } else if (now >= deadline) {
        return done();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

template <class Done>
bool SpinUntil(Done done, int budget_us) {
  if (!Multicore()) return done();
  return SpinFor(done, budget_us);
}

// SpinUntil for waits, which may be many at once: only SpinnerLimit() threads
// spin together.
template <class Done>
bool WaitSpinUntil(Done done) {
  if (!Multicore()) return done();
  if (wait_spinners.fetch_add(1, std::memory_order_relaxed) >= SpinnerLimit()) {
    wait_spinners.fetch_sub(1, std::memory_order_relaxed);
    return done();
  }
  const bool ok = SpinFor(done, kWaitSpinUs);
  wait_spinners.fetch_sub(1, std::memory_order_relaxed);
  return ok;
}

// The distinct objects of a set of cases, locked and unlocked together in
// address order so that two Selects never deadlock.
class LockSet {
 public:
  LockSet(const Case* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) objs_[i] = cases[i].target;
    std::sort(objs_, objs_ + n);
    n_ = static_cast<size_t>(std::unique(objs_, objs_ + n) - objs_);
  }
  void Lock() {
    for (size_t i = 0; i < n_; ++i) objs_[i]->mu().lock();
  }
  void Unlock() {
    for (size_t i = n_; i > 0; --i) objs_[i - 1]->mu().unlock();
  }

 private:
  Waitable* objs_[kMaxCases];
  size_t n_ = 0;
};

// Tries the cases in order, each under its own lock, passing over those whose
// hint says they cannot proceed. Returns the index of the case taken, or n.
size_t TryEach(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    if (c.kind == CaseKind::kSignal) {
      if (static_cast<const Signal*>(c.target)->Fired()) return i;
      continue;
    }
    if (!c.target->ReadyHint(c.kind)) continue;
    std::lock_guard<SpinLock> l(c.target->mu());
    if (c.target->TryLocked(c.kind, c.data)) return i;
  }
  return n;
}

size_t SelectImpl(const Case* cases, size_t n, bool block) {
  if (n == 0 || n > kMaxCases) Abort("select: between 1 and 8 cases");
  size_t taken = TryEach(cases, n);
  if (taken < n || !block) return taken;

  // Second pass with every object locked: nobody can complete this waiter
  // before it is queued everywhere.
  LockSet locks(cases, n);
  Waiter w;
  WaitNode nodes[kMaxCases];
  locks.Lock();
  for (size_t i = 0; i < n; ++i) {
    if (cases[i].target->TryLocked(cases[i].kind, cases[i].data)) {
      locks.Unlock();
      return i;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    nodes[i].waiter = &w;
    nodes[i].index = i;
    nodes[i].kind = cases[i].kind;
    nodes[i].data = cases[i].data;
    cases[i].target->EnqueueLocked(&nodes[i]);
  }
  locks.Unlock();

  const bool slept = w.Park();
  const size_t chosen = w.chosen;

  // Leave the other queues. The side that completed the waiter has already
  // taken its node off its queue; when the waiter slept, its lock is taken
  // too, which makes sure that side (it holds its lock while it wakes us) is
  // done with the waiter before it goes out of scope. A waiter that saw the
  // wake-up while spinning was not touched after it.
  for (size_t i = 0; i < n; ++i) {
    if (i == chosen && !slept) continue;
    std::lock_guard<SpinLock> l(cases[i].target->mu());
    if (nodes[i].queued) cases[i].target->DequeueLocked(&nodes[i]);
  }
  return chosen;
}

}  // namespace

void SpinLock::LockSlow() {
  auto acquired = [this] {
    uint32_t expected = 0;
    return state_.load(std::memory_order_relaxed) == 0 &&
           state_.compare_exchange_weak(expected, 1, std::memory_order_acquire);
  };
  if (SpinUntil(acquired, kLockSpinUs)) return;
  // Mark the lock as slept on; whoever unlocks it then wakes one sleeper.
  uint32_t c = state_.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    state_.wait(2, std::memory_order_relaxed);
    c = state_.exchange(2, std::memory_order_acquire);
  }
}

void Waiter::Wake() {
  if (wake.exchange(1, std::memory_order_acq_rel) == 2) wake.notify_one();
}

bool Waiter::Park() {
  if (WaitSpinUntil([this] { return wake.load(std::memory_order_acquire) == 1; })) return false;
  uint32_t expected = 0;
  if (!wake.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return false;
  while (wake.load(std::memory_order_acquire) == 2) wake.wait(2, std::memory_order_acquire);
  return true;
}

void Abort(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

Case OnSignal(const Signal& sig) {
  return Case{const_cast<Signal*>(&sig), internal::CaseKind::kSignal, nullptr};
}

size_t Select(std::initializer_list<Case> cases) {
  return internal::SelectImpl(cases.begin(), cases.size(), true);
}

size_t TrySelect(std::initializer_list<Case> cases) {
  return internal::SelectImpl(cases.begin(), cases.size(), false);
}

void Signal::Fire() {
  std::lock_guard<internal::SpinLock> l(mu());
  if (fired_.load(std::memory_order_relaxed)) return;
  fired_.store(true, std::memory_order_release);
  while (internal::WaitNode* n = waiters_.PopClaimed()) n->waiter->Wake();
}

void Signal::Wait() const {
  if (Fired()) return;
  Select({OnSignal(*this)});
}

bool Signal::TryLocked(internal::CaseKind, void*) { return fired_.load(std::memory_order_relaxed); }

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  internal::Multicore();
  ErrCanceled();
  ErrDeadlineExceeded();
}

}  // namespace vune::chan
