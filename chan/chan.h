// Queues and signals between tasks.
//
// Signal: a one-shot event. It starts not fired and, once fired, stays fired;
// any number of tasks may wait for it or test it.
//
// Chan<T>: a queue of T between tasks, held by std::shared_ptr by everyone
// that uses it. Its capacity is fixed when it is made:
//   - 0: an unbuffered hand-off. Send returns only once a receiver has taken
//     the value.
//   - N > 0: Send returns once the value is queued; at most N values wait in
//     the queue (exactly N: 128 means 128).
// Close marks the end of the stream. Values queued before Close stay readable;
// once the queue is closed and empty, Recv reports the end (std::nullopt).
// Sending on a closed queue is a programming error and aborts the process;
// Close itself may be called more than once.
//
// Select waits for the first of several cases (receive from a queue, send
// into a queue, a signal firing), performs it and reports which one it took.
// RecvOr and SendOr are the two-case forms every listing task uses.
//
// Costs: a call that can proceed at once takes one lock and moves the value;
// a case that cannot proceed is passed over by reading the object's state
// without its lock. A call that must wait registers itself on the objects'
// lists without allocating, spins briefly (giving its processor up to other
// runnable threads as it goes) and then sleeps. The other side wakes a
// waiter only when one is registered, and makes a system call only for one
// that sleeps. Only so many threads spin at once (one fewer than the
// processors the process may run on); the rest sleep at once.
//
// Thread safety: every operation of Chan and Signal may be called from any
// number of threads at once.
#ifndef VUNE_CHAN_CHAN_H_
#define VUNE_CHAN_CHAN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>  // std::lock_guard
#include <optional>
#include <utility>
#include <vector>

namespace vune::chan {

class Signal;
template <class T>
class Chan;

namespace internal {

enum class CaseKind { kRecv, kSend, kSignal };

// One blocked Select call; lives on the stack of the waiting thread.
struct Waiter {
  // 0 while no case has completed the waiter; the side that completes it
  // sets 1 first (compare-and-swap), so exactly one case completes.
  std::atomic<uint32_t> claimed{0};
  // 0 idle, 1 woken, 2 sleeping.
  std::atomic<uint32_t> wake{0};
  // Index of the case that completed the waiter.
  size_t chosen = 0;

  bool TryClaim() {
    uint32_t expected = 0;
    return claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
  // Called by the completing side while it holds the lock of the object
  // whose case completed the waiter.
  void Wake();
  // Blocks until Wake has been called; true when it had to sleep (rather
  // than seeing the wake-up while spinning).
  bool Park();
};

// One case of a blocked Select, queued on the object the case waits on.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waiter* waiter = nullptr;
  size_t index = 0;
  CaseKind kind = CaseKind::kRecv;
  // kRecv: std::optional<T>* receiving the value (nullopt: queue closed).
  // kSend: T* to move the value from.
  void* data = nullptr;
  bool queued = false;
};

// Intrusive FIFO list of wait nodes; guarded by the owning object's mutex.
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
  // claim; nodes whose waiter another case has already claimed are dropped
  // on the way. Returns nullptr when there is none.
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

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The lock of a queue or signal. Its critical sections are a few moves long,
// so a contended lock spins briefly before it sleeps; a sleeping lock (as
// std::mutex does on contention) would cost a wake-up per queued value when
// a producer and a consumer meet on one queue.
class SpinLock {
 public:
  void lock() {
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    LockSlow();
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  void LockSlow();
  // 0 free, 1 held, 2 held and a thread may be sleeping on it.
  std::atomic<uint32_t> state_{0};
};

// Something a Select case can wait on: a queue or a signal.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // All three are called with mu_ held.
  // Performs the case at once if it can proceed; true when it did.
  virtual bool TryLocked(CaseKind kind, void* data) = 0;
  virtual void EnqueueLocked(WaitNode* n) = 0;
  virtual void DequeueLocked(WaitNode* n) = 0;

  // Read without the lock: false when a case of this kind could not have
  // proceeded at the moment of the read (a stale true only costs a lock).
  // Every change that makes a case ready is published before the lock is
  // released, so a caller that then takes the lock sees it.
  virtual bool ReadyHint(CaseKind kind) const = 0;

  SpinLock& mu() const { return mu_; }

 private:
  mutable SpinLock mu_;
};

[[noreturn]] void Abort(const char* message);

}  // namespace internal

// One alternative of Select; made with OnRecv, OnSend or OnSignal. Holds
// borrowed pointers: the queue, signal and value must outlive the Select call.
struct Case {
  internal::Waitable* target;
  internal::CaseKind kind;
  void* data;
};

// Receive from ch into *out: the value, or std::nullopt when ch is closed and
// empty.
template <class T>
Case OnRecv(Chan<T>& ch, std::optional<T>* out) {
  return Case{&ch, internal::CaseKind::kRecv, out};
}
// Send *value into ch; *value is moved from only when this case is taken.
template <class T>
Case OnSend(Chan<T>& ch, T* value) {
  return Case{&ch, internal::CaseKind::kSend, value};
}
// Return once sig has fired.
Case OnSignal(const Signal& sig);

// Blocks until one of the cases can proceed, performs exactly that one and
// returns its index. Cases are tried in the order given: when several are
// ready at once, the first of them is taken. At most 8 cases.
size_t Select(std::initializer_list<Case> cases);

// As Select, but never blocks: returns the index of the case taken, or
// cases.size() when none could proceed at once.
size_t TrySelect(std::initializer_list<Case> cases);

// A one-shot event. Not copyable; share it by reference or shared_ptr.
class Signal final : public internal::Waitable {
 public:
  Signal() = default;
  ~Signal() override = default;

  // Fires the signal and wakes every task waiting for it. Firing again has no
  // further effect.
  void Fire();
  // True once the signal has fired. Never blocks.
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Blocks until the signal has fired.
  void Wait() const;

  bool TryLocked(internal::CaseKind kind, void* data) override;
  void EnqueueLocked(internal::WaitNode* n) override { waiters_.PushBack(n); }
  void DequeueLocked(internal::WaitNode* n) override { waiters_.Remove(n); }
  bool ReadyHint(internal::CaseKind) const override { return Fired(); }

 private:
  std::atomic<bool> fired_{false};
  internal::WaitList waiters_;
};

template <class T>
class Chan final : public internal::Waitable {
 public:
  // A queue holding at most capacity values (0: unbuffered hand-off).
  explicit Chan(size_t capacity) : capacity_(capacity), buf_(capacity) {}
  ~Chan() override = default;

  // Sends value, blocking while the queue is full (capacity 0: until a
  // receiver takes it). Aborts when the queue is closed.
  void Send(T value) {
    T* p = &value;
    Select({OnSend(*this, p)});
  }

  // Takes the next value, blocking while the queue is empty and open.
  // Returns std::nullopt once the queue is closed and empty.
  std::optional<T> Recv() {
    std::optional<T> out;
    Select({OnRecv(*this, &out)});
    return out;
  }

  // Receives without blocking: true when a receive happened (*out holds the
  // value, or std::nullopt when the queue is closed and empty), false when
  // the queue is empty and open.
  bool TryRecv(std::optional<T>* out) { return TrySelect({OnRecv(*this, out)}) == 0; }

  // Closes the queue: receivers get what is queued, then the end. Aborts when
  // a sender is blocked on the queue (it could never complete). Idempotent.
  void Close() {
    std::lock_guard<internal::SpinLock> l(mu());
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    if (sendq_.PopClaimed() != nullptr) internal::Abort("send on closed channel");
    while (internal::WaitNode* n = recvq_.PopClaimed()) {
      static_cast<std::optional<T>*>(n->data)->reset();
      n->waiter->Wake();
    }
  }

  size_t capacity() const { return capacity_; }
  // Number of values queued now (a snapshot).
  size_t size() const { return count_.load(std::memory_order_acquire); }
  // True once Close has been called (a snapshot).
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  bool TryLocked(internal::CaseKind kind, void* data) override {
    const size_t count = count_.load(std::memory_order_relaxed);
    if (kind == internal::CaseKind::kRecv) {
      auto* out = static_cast<std::optional<T>*>(data);
      if (count > 0) {
        out->emplace(std::move(*buf_[head_]));
        buf_[head_].reset();
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        // A sender waiting for room moves its value into the freed place.
        if (internal::WaitNode* s = sendq_.PopClaimed()) {
          buf_[Slot(count - 1)].emplace(std::move(*static_cast<T*>(s->data)));
          s->waiter->Wake();
        } else {
          count_.store(count - 1, std::memory_order_release);
        }
        return true;
      }
      if (internal::WaitNode* s = sendq_.PopClaimed()) {
        out->emplace(std::move(*static_cast<T*>(s->data)));
        s->waiter->Wake();
        return true;
      }
      if (closed_.load(std::memory_order_relaxed)) {
        out->reset();
        return true;
      }
      return false;
    }
    // kSend
    if (closed_.load(std::memory_order_relaxed)) internal::Abort("send on closed channel");
    auto* value = static_cast<T*>(data);
    if (count == 0) {
      if (internal::WaitNode* r = recvq_.PopClaimed()) {
        static_cast<std::optional<T>*>(r->data)->emplace(std::move(*value));
        r->waiter->Wake();
        return true;
      }
    }
    if (count < capacity_) {
      buf_[Slot(count)].emplace(std::move(*value));
      count_.store(count + 1, std::memory_order_release);
      return true;
    }
    return false;
  }
  void EnqueueLocked(internal::WaitNode* n) override {
    (n->kind == internal::CaseKind::kRecv ? recvq_ : sendq_).PushBack(n);
  }
  void DequeueLocked(internal::WaitNode* n) override {
    (n->kind == internal::CaseKind::kRecv ? recvq_ : sendq_).Remove(n);
  }
  bool ReadyHint(internal::CaseKind kind) const override {
    if (closed_.load(std::memory_order_acquire)) return true;
    const size_t count = count_.load(std::memory_order_acquire);
    if (kind == internal::CaseKind::kRecv) return count > 0 || sendq_.MaybeNonEmpty();
    return count < capacity_ || (count == 0 && recvq_.MaybeNonEmpty());
  }

 private:
  // The ring place i values after the head.
  size_t Slot(size_t i) const {
    const size_t s = head_ + i;
    return s >= capacity_ ? s - capacity_ : s;
  }

  const size_t capacity_;
  std::vector<std::optional<T>> buf_;  // ring of capacity_ places
  size_t head_ = 0;
  // Both change only under the lock; they are atomic so that hints and
  // snapshots can read them without it.
  std::atomic<size_t> count_{0};
  std::atomic<bool> closed_{false};
  internal::WaitList recvq_;
  internal::WaitList sendq_;
};

// Receives from ch unless sig fires first (sig is tested first). Returns true
// when a receive happened (*out holds the value, or std::nullopt when ch is
// closed and empty), false when sig fired (*out untouched).
template <class T>
bool RecvOr(Chan<T>& ch, const Signal& sig, std::optional<T>* out) {
  return Select({OnSignal(sig), OnRecv(ch, out)}) == 1;
}

// Sends value into ch unless sig fires first (sig is tested first). Returns
// true when value was sent (and moved from), false when sig fired (value
// untouched). Aborts when ch is closed.
template <class T>
bool SendOr(Chan<T>& ch, T&& value, const Signal& sig) {
  T* p = &value;
  return Select({OnSignal(sig), OnSend(ch, p)}) == 1;
}

// Makes the package's values; runs once at start-up (idempotent).
void Init();

}  // namespace vune::chan

#endif  // VUNE_CHAN_CHAN_H_
