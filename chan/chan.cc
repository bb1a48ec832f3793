#include "chan/chan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "chan/context.h"

namespace vune::chan {

namespace internal {

namespace {

constexpr size_t kMaxCases = 8;

// How long a waiter spins before it goes to sleep. Most waits in a busy
// pipeline end within a few microseconds, and spinning then saves the cost of
// sleeping and of the system call that wakes the sleeper.
constexpr int kSpins = 4000;

bool Multicore() {
  static const bool multi = std::thread::hardware_concurrency() > 1;
  return multi;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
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

size_t SelectImpl(const Case* cases, size_t n, bool block) {
  if (n == 0 || n > kMaxCases) Abort("select: between 1 and 8 cases");
  // First pass: each case under its own lock, in order.
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    if (c.kind == CaseKind::kSignal) {
      if (static_cast<const Signal*>(c.target)->Fired()) return i;
      continue;
    }
    std::lock_guard<std::mutex> l(c.target->mu());
    if (c.target->TryLocked(c.kind, c.data)) return i;
  }
  if (!block) return n;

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

  w.Park();

  // Leave every other queue. Taking each lock also makes sure the side that
  // completed the waiter (it holds its object's lock while it wakes us) is
  // done with it before it goes out of scope.
  locks.Lock();
  for (size_t i = 0; i < n; ++i) {
    if (nodes[i].queued) cases[i].target->DequeueLocked(&nodes[i]);
  }
  locks.Unlock();
  return w.chosen;
}

}  // namespace

void Waiter::Wake() {
  if (wake.exchange(1, std::memory_order_acq_rel) == 2) wake.notify_one();
}

void Waiter::Park() {
  if (Multicore()) {
    for (int i = 0; i < kSpins; ++i) {
      if (wake.load(std::memory_order_acquire) == 1) return;
      CpuRelax();
    }
  }
  uint32_t expected = 0;
  if (wake.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
    while (wake.load(std::memory_order_acquire) == 2) wake.wait(2, std::memory_order_acquire);
  }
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
  std::lock_guard<std::mutex> l(mu());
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
