// The wait machinery beneath chan/chan.h: how a blocked Select call is
// registered on the queues and signals it waits on, how it sleeps and how the
// side that completes it wakes it. Nothing here is for callers of the
// package; chan/chan.h includes it because its templates need it.
//
// Every wait sleeps at once: a waiting thread never spins or yields. A
// waiter sleeps on its thread's futex word (Parker), a contended lock on the
// lock's word. Both are synchronised through atomics (acquire and release),
// which is what ThreadSanitizer sees; the futex system call is only the
// sleep.
#ifndef VUNE_CHAN_INTERNAL_WAIT_H_
#define VUNE_CHAN_INTERNAL_WAIT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vune::chan::internal {

enum class CaseKind {
  kRecv,      // data: std::optional<T>* receiving the value (nullopt: closed)
  kSend,      // data: T* to move the value from
  kSendMany,  // data: SendBatch<T>* (SendManyOr and Chan::SendMany only)
  kSignal,    // data: unused
};

// A batch that SendManyOr is sending: the caller's values and how many of
// them have gone into the queue so far. Lives on the sender's stack. While
// the sender waits, receivers move its values on and advance sent under the
// queue's lock; the sender reads sent once its Select call has returned.
template <class T>
struct SendBatch {
  T* values = nullptr;
  size_t n = 0;
  size_t sent = 0;
};

// Sleeps while *word holds expected (returns at once when it does not, and
// may return spuriously: callers test the word again).
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected);
// Wakes at most one thread sleeping on word.
void FutexWakeOne(std::atomic<uint32_t>* word);

// A thread's futex word for its waits. A thread takes one from a pool the
// first time it waits and gives it back when it ends; parkers are never
// freed. So a wake-up call that a waker issues after releasing its lock,
// when the wait it was meant for may be over, always lands on a live word:
// at worst it wakes the word's present owner spuriously, and every sleeper
// tests its word again.
struct Parker {
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kWoken = 1;
  static constexpr uint32_t kSleeping = 2;

  // kIdle at the start of a wait, then kWoken, or kSleeping then kWoken.
  std::atomic<uint32_t> word{kIdle};
  Parker* next_free = nullptr;  // in the pool; guarded by the pool's mutex
};

// The calling thread's parker.
Parker* ThisThreadParker();

// Wake-ups made while a lock of a queue or signal is held are issued once it
// is released (Locked, LockSet), so that the woken thread never finds the
// lock still held by its waker. DeferWake queues one for the calling thread
// (issuing it at once when too many are queued); FlushWakes issues those
// queued.
void DeferWake(Parker* p);
void FlushWakes();

// One blocked Select call; lives on the stack of the waiting thread, which
// makes it (taking its thread's parker) before it queues the call's nodes.
struct Waiter {
  Waiter() : parker(ThisThreadParker()) {
    parker->word.store(Parker::kIdle, std::memory_order_relaxed);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // 0 while no case has completed the waiter; the side that completes it
  // sets 1 first (compare-and-swap), so exactly one case completes.
  std::atomic<uint32_t> claimed{0};
  Parker* const parker;
  // Index of the case that completed the waiter; written by the side that
  // claimed it, before Wake.
  size_t chosen = 0;

  bool TryClaim() {
    uint32_t expected = 0;
    return claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
  // True once some case has claimed the waiter (a snapshot).
  bool Claimed() const { return claimed.load(std::memory_order_acquire) != 0; }
  // Called by the side that claimed the waiter, under the lock of the object
  // whose case completed it, after it has written the case's results: once
  // Wake has begun the waiter may return, so the waker touches nothing of it
  // afterwards (only the parker, which outlives it). A sleeping waiter is
  // woken by a system call deferred until that lock is released; one that
  // does not sleep costs none.
  void Wake() {
    Parker* p = parker;
    if (p->word.exchange(Parker::kWoken, std::memory_order_acq_rel) == Parker::kSleeping) {
      DeferWake(p);
    }
  }
  // Blocks until Wake has been called.
  void Park();
};

// One case of a blocked Select, queued on the object the case waits on.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waiter* waiter = nullptr;
  size_t index = 0;
  CaseKind kind = CaseKind::kRecv;
  void* data = nullptr;  // as CaseKind says
  bool queued = false;
};

// Intrusive FIFO list of wait nodes; guarded by the owning object's lock.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }
  // Whether the list held a node lately; read without the lock, as a hint.
  bool MaybeNonEmpty() const { return nonempty_.load(std::memory_order_acquire); }
  void PushBack(WaitNode* n) {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = n;
    } else {
      head_ = n;
      nonempty_.store(true, std::memory_order_release);
    }
    tail_ = n;
    n->queued = true;
  }
  void Remove(WaitNode* n) {
    if (n->prev != nullptr) {
      n->prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (n->next != nullptr) {
      n->next->prev = n->prev;
    } else {
      tail_ = n->prev;
    }
    if (head_ == nullptr) nonempty_.store(false, std::memory_order_release);
    n->prev = n->next = nullptr;
    n->queued = false;
  }
  // Removes and returns the first node whose waiter this caller manages to
  // claim (its chosen index set); nodes whose waiter another case has
  // already claimed are dropped on the way. Returns nullptr when there is
  // none.
  WaitNode* PopClaimed() {
    while (head_ != nullptr) {
      WaitNode* n = head_;
      Remove(n);
      if (n->waiter->TryClaim()) {
        n->waiter->chosen = n->index;
        return n;
      }
    }
    return nullptr;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::atomic<bool> nonempty_{false};
};

// The lock of a queue or signal: a futex word. Taking a free lock is one
// compare-and-swap; a contended taker sleeps at once (its critical sections
// are a few moves long, but spinning would take the processor from the
// holder when processors are scarce). Unlocking makes a system call only
// when a taker may be sleeping. Meets BasicLockable (std::lock_guard).
class FutexLock {
 public:
  FutexLock() = default;
  FutexLock(const FutexLock&) = delete;
  FutexLock& operator=(const FutexLock&) = delete;

  void lock() {
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockSlow();
    }
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) FutexWakeOne(&state_);
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kContended = 2;  // held, and a taker may sleep on it

  void LockSlow();

  std::atomic<uint32_t> state_{kFree};
};

// Holds a lock of a queue or signal for a scope, then issues the wake-ups
// made meanwhile.
class Locked {
 public:
  explicit Locked(FutexLock& mu) : mu_(mu) { mu_.lock(); }
  ~Locked() {
    mu_.unlock();
    FlushWakes();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  FutexLock& mu_;
};

// Something a Select case can wait on: a queue or a signal.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // All three are called with mu() held.
  // Performs the case at once if it can proceed; true when it did. A
  // kSendMany case may also make part of its progress (the batch records
  // it) and return false.
  virtual bool TryLocked(CaseKind kind, void* data) = 0;
  virtual void EnqueueLocked(WaitNode* n) = 0;
  virtual void DequeueLocked(WaitNode* n) = 0;

  // Read without the lock: false when a case of this kind could not have
  // proceeded at the moment of the read (a stale true only costs a lock).
  // Every change that makes a case ready is published before the lock is
  // released, so a caller that then takes the lock sees it.
  virtual bool ReadyHint(CaseKind kind) const = 0;

  FutexLock& mu() const { return mu_; }

 private:
  mutable FutexLock mu_;
};

}  // namespace vune::chan::internal

#endif  // VUNE_CHAN_INTERNAL_WAIT_H_
