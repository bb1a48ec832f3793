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
// Values leave a queue in the order they entered it. Close marks the end of
// the stream. Values queued before Close stay readable; once the queue is
// closed and empty, Recv reports the end (std::nullopt). Sending on a closed
// queue is a programming error and aborts the process; Close itself may be
// called more than once.
//
// Select waits for the first of several cases (receive from a queue, send
// into a queue, a signal firing), performs it and reports which one it took.
// RecvOr and SendOr are the two-case forms every listing task uses;
// SendManyOr sends a batch of values for the cost of about one wait.
//
// Costs. No waiting thread spins or yields: a call that must wait sleeps at
// once and is woken by the side that completes it. A call that can proceed
// at once takes one lock and moves its value; a case that cannot proceed is
// passed over by reading the object's state without its lock. A call that
// must wait registers itself on the objects' lists without allocating, then
// sleeps. The other side wakes a waiter only when one is registered, and
// makes a system call only for one that sleeps, and only once it has released
// the object's lock (so the woken thread does not find the lock held by its
// waker). So with per-value Send and Recv, every value that finds its queue
// full (or empty) costs one sleep and one wake-up; through an unbuffered
// hand-off that is nearly every value, since one side always waits for the
// other.
//
// Batches change that. While SendMany (or SendManyOr) waits on a full queue,
// each receive that frees a place moves the batch's next value into it, so
// the queue stays full and a receiver never finds it empty while the batch
// still holds values; the sender is woken once, when its last value has gone
// in (or when its signal fires). A batch sent into an empty queue that
// receivers sleep on hands each of them one value and wakes each once, and
// queues the rest. With a producer sending batches of B values into a queue
// of capacity N >= B and a consumer taking values one at a time with Recv:
//   - when the consumer is faster, the queue runs empty between batches: the
//     consumer sleeps once per batch and is woken once, by the next batch,
//     and takes the other B - 1 values without waiting;
//   - when the producer is faster, the queue runs full: the producer sleeps
//     once per batch with what is left of it, and the receive that moves its
//     last value wakes it, once.
// Either way it is about one wake-up per batch on either side, never one per
// value. Into a hand-off (capacity 0), each receive takes the batch's next
// value straight from the sender, which is woken once, after the last. A
// stage that passes values on keeps the batches whole by taking its first
// value with Recv (or RecvOr), gathering what else is ready with TryRecvMany
// and sending them on with SendMany (or SendManyOr).
//
// Thread safety: every operation of Chan and Signal may be called from any
// number of threads at once.
#ifndef VUNE_CHAN_CHAN_H_
#define VUNE_CHAN_CHAN_H_

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "chan/internal/wait.h"

namespace vune::chan {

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

  // Hooks of Select (see internal::Waitable); not for callers.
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
  void Send(T value);

  // Sends values[0..n) in order, blocking until all of them are queued
  // (capacity 0: taken by receivers); each is moved from. Aborts when the
  // queue is closed, before or while it waits. Costs about one wait for the
  // whole batch (see the top of this file).
  void SendMany(T* values, size_t n);

  // Takes the next value, blocking while the queue is empty and open.
  // Returns std::nullopt once the queue is closed and empty.
  std::optional<T> Recv();

  // Receives without blocking: true when a receive happened (*out holds the
  // value, or std::nullopt when the queue is closed and empty), false when
  // the queue is empty and open.
  bool TryRecv(std::optional<T>* out);

  // Takes, in one lock and without blocking, up to max of the values that
  // can be had at once (those queued and those that waiting senders hold),
  // in order, and appends them to *out. Returns how many it took: 0 when the
  // queue is empty, open or closed (closed() tells which). A batch sender
  // that this empties is woken once. Meant for a stage that receives its
  // first value with Recv or RecvOr and then gathers a batch to pass on.
  size_t TryRecvMany(std::vector<T>* out, size_t max);

  // Closes the queue: receivers get what is queued, then the end. Aborts when
  // a sender is blocked on the queue (it could never complete). Idempotent.
  void Close();

  size_t capacity() const { return capacity_; }
  // Number of values queued now (a snapshot).
  size_t size() const { return count_.load(std::memory_order_acquire); }
  // True once Close has been called (a snapshot).
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Hooks of Select (see internal::Waitable); not for callers.
  bool TryLocked(internal::CaseKind kind, void* data) override;
  void EnqueueLocked(internal::WaitNode* n) override;
  void DequeueLocked(internal::WaitNode* n) override;
  bool ReadyHint(internal::CaseKind kind) const override;

 private:
  bool TryRecvLocked(std::optional<T>* out);
  // Takes the next value, queued or held by a waiting sender; false when
  // there is none.
  bool TakeLocked(std::optional<T>* out);
  bool TrySendLocked(T* value);
  bool TrySendManyLocked(internal::SendBatch<T>* batch);
  // Moves the next value of the first waiting sender into *dst and, when
  // that was the sender's last value, completes and wakes it. False when no
  // sender waits.
  bool TakeFromSenderLocked(std::optional<T>* dst);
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
  // Receivers wait only while the queue is empty, senders only while it is
  // full (capacity 0: always both), and none waits once it is closed.
  internal::WaitList recvq_;
  internal::WaitList sendq_;
};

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

// Sends values[0..n) into ch in order, unless sig fires first (sig is tested
// first, as in SendOr). Returns how many went into ch: n, or fewer when sig
// fired first (0 when it had fired at the call). The values that went are
// values[0..count) and are moved from; the others are untouched and stay
// with the caller. Aborts when ch is closed, before or while it waits. Costs
// about one wait for the whole batch (see the top of this file).
template <class T>
size_t SendManyOr(Chan<T>& ch, T* values, size_t n, const Signal& sig);

// Makes the package's values; runs once at start-up (idempotent).
void Init();

// ---------------------------------------------------------------------------
// Implementation of the templates above.

template <class T>
void Chan<T>::Send(T value) {
  T* p = &value;
  Select({OnSend(*this, p)});
}

template <class T>
void Chan<T>::SendMany(T* values, size_t n) {
  internal::SendBatch<T> batch{values, n, 0};
  Select({Case{this, internal::CaseKind::kSendMany, &batch}});
}

template <class T>
std::optional<T> Chan<T>::Recv() {
  std::optional<T> out;
  Select({OnRecv(*this, &out)});
  return out;
}

template <class T>
bool Chan<T>::TryRecv(std::optional<T>* out) {
  return TrySelect({OnRecv(*this, out)}) == 0;
}

template <class T>
size_t SendManyOr(Chan<T>& ch, T* values, size_t n, const Signal& sig) {
  internal::SendBatch<T> batch{values, n, 0};
  Select({OnSignal(sig), Case{&ch, internal::CaseKind::kSendMany, &batch}});
  // Select has returned: nobody touches the batch any more, and what the
  // receivers did to it is visible here.
  return batch.sent;
}

template <class T>
void Chan<T>::Close() {
  internal::Locked l(mu());
  if (closed_.load(std::memory_order_relaxed)) return;
  closed_.store(true, std::memory_order_release);
  if (sendq_.PopClaimed() != nullptr) vune::Abort("send on closed channel");
  while (internal::WaitNode* n = recvq_.PopClaimed()) {
    static_cast<std::optional<T>*>(n->data)->reset();
    n->waiter->Wake();
  }
}

template <class T>
bool Chan<T>::TryLocked(internal::CaseKind kind, void* data) {
  switch (kind) {
    case internal::CaseKind::kRecv:
      return TryRecvLocked(static_cast<std::optional<T>*>(data));
    case internal::CaseKind::kSend:
      return TrySendLocked(static_cast<T*>(data));
    case internal::CaseKind::kSendMany:
      return TrySendManyLocked(static_cast<internal::SendBatch<T>*>(data));
    case internal::CaseKind::kSignal:
      break;
  }
  return false;
}

template <class T>
bool Chan<T>::TryRecvLocked(std::optional<T>* out) {
  if (TakeLocked(out)) return true;
  if (closed_.load(std::memory_order_relaxed)) {
    out->reset();
    return true;
  }
  return false;
}

template <class T>
bool Chan<T>::TakeLocked(std::optional<T>* out) {
  const size_t count = count_.load(std::memory_order_relaxed);
  if (count > 0) {
    out->emplace(std::move(*buf_[head_]));
    buf_[head_].reset();
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    // A sender waiting for room moves its next value into the freed place,
    // at the tail: the queue stays full while senders wait.
    if (!TakeFromSenderLocked(&buf_[Slot(count - 1)])) {
      count_.store(count - 1, std::memory_order_release);
    }
    return true;
  }
  // An empty queue has waiting senders only when it is a hand-off.
  return TakeFromSenderLocked(out);
}

template <class T>
size_t Chan<T>::TryRecvMany(std::vector<T>* out, size_t max) {
  if (max == 0 || !ReadyHint(internal::CaseKind::kRecv)) return 0;
  internal::Locked l(mu());
  size_t taken = 0;
  std::optional<T> v;
  while (taken < max && TakeLocked(&v)) {
    out->push_back(std::move(*v));
    ++taken;
  }
  return taken;
}

template <class T>
bool Chan<T>::TakeFromSenderLocked(std::optional<T>* dst) {
  while (internal::WaitNode* s = sendq_.front()) {
    internal::Waiter* w = s->waiter;
    if (s->kind == internal::CaseKind::kSend) {
      sendq_.Remove(s);
      if (!w->TryClaim()) continue;  // another case of its Select completed it
      w->chosen = s->index;
      dst->emplace(std::move(*static_cast<T*>(s->data)));
      w->Wake();
      return true;
    }
    auto* batch = static_cast<internal::SendBatch<T>*>(s->data);
    if (w->Claimed()) {
      // Its signal fired: what it still holds stays with it.
      sendq_.Remove(s);
      continue;
    }
    dst->emplace(std::move(batch->values[batch->sent]));
    ++batch->sent;
    if (batch->sent == batch->n) {
      sendq_.Remove(s);
      // The signal may have claimed it meanwhile; then the signal wakes it.
      if (w->TryClaim()) {
        w->chosen = s->index;
        w->Wake();
      }
    }
    return true;
  }
  return false;
}

template <class T>
bool Chan<T>::TrySendLocked(T* value) {
  if (closed_.load(std::memory_order_relaxed)) vune::Abort("send on closed channel");
  const size_t count = count_.load(std::memory_order_relaxed);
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

template <class T>
bool Chan<T>::TrySendManyLocked(internal::SendBatch<T>* batch) {
  if (closed_.load(std::memory_order_relaxed)) vune::Abort("send on closed channel");
  size_t count = count_.load(std::memory_order_relaxed);
  if (count == 0) {
    // Receivers sleep only on an empty queue: each gets one value, the
    // earliest ones, and is woken once.
    while (batch->sent < batch->n) {
      internal::WaitNode* r = recvq_.PopClaimed();
      if (r == nullptr) break;
      static_cast<std::optional<T>*>(r->data)->emplace(std::move(batch->values[batch->sent]));
      ++batch->sent;
      r->waiter->Wake();
    }
  }
  const size_t before = count;
  while (batch->sent < batch->n && count < capacity_) {
    buf_[Slot(count)].emplace(std::move(batch->values[batch->sent]));
    ++batch->sent;
    ++count;
  }
  if (count != before) count_.store(count, std::memory_order_release);
  return batch->sent == batch->n;
}

template <class T>
void Chan<T>::EnqueueLocked(internal::WaitNode* n) {
  (n->kind == internal::CaseKind::kRecv ? recvq_ : sendq_).PushBack(n);
}

template <class T>
void Chan<T>::DequeueLocked(internal::WaitNode* n) {
  (n->kind == internal::CaseKind::kRecv ? recvq_ : sendq_).Remove(n);
}

template <class T>
bool Chan<T>::ReadyHint(internal::CaseKind kind) const {
  if (closed_.load(std::memory_order_acquire)) return true;
  const size_t count = count_.load(std::memory_order_acquire);
  if (kind == internal::CaseKind::kRecv) return count > 0 || sendq_.MaybeNonEmpty();
  return count < capacity_ || (count == 0 && recvq_.MaybeNonEmpty());
}

}  // namespace vune::chan

#endif  // VUNE_CHAN_CHAN_H_
