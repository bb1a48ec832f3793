#include "chan/chan.h"

#include <algorithm>

#include "base/abort.h"
#include "base/init_once.h"
#include "chan/context.h"

namespace vune::chan {

namespace internal {

namespace {

constexpr size_t kMaxCases = 8;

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
  // Also issues the wake-ups made while the locks were held.
  void Unlock() {
    for (size_t i = n_; i > 0; --i) objs_[i - 1]->mu().unlock();
    FlushWakes();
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
    Locked l(c.target->mu());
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
  // Issues, before this thread sleeps, the wake-ups of receivers that a
  // batch has just served.
  locks.Unlock();

  w.Park();
  const size_t chosen = w.chosen;

  // Leave the other queues. The side that completed the waiter has taken its
  // node off its queue and is done with the waiter (Waiter::Wake). The other
  // nodes stay queued until removed here, under their objects' locks, so
  // that nobody holds a pointer into this frame once the loop is over.
  for (size_t i = 0; i < n; ++i) {
    if (i == chosen) continue;
    Locked l(cases[i].target->mu());
    if (nodes[i].queued) cases[i].target->DequeueLocked(&nodes[i]);
  }
  return chosen;
}

}  // namespace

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
  internal::Locked l(mu());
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
  static InitOnce once;
  once.Run([] {
    ErrCanceled();
    ErrDeadlineExceeded();
  });
}

}  // namespace vune::chan
