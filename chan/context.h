// Cancellation contexts.
//
// A Context tells the operations that may wait when to give up: its Done
// signal fires when it is cancelled (by its cancel function, by the
// cancellation of its parent, or at its deadline), and Err then says why.
// Contexts form a tree: cancelling one cancels everything derived from it.
//
// Contexts are held as ContextPtr (shared, immutable from the holder's view)
// and may be used from any number of threads at once. A cancel function may
// be called from any thread, any number of times; only the first call has an
// effect. Call it on every way out of the code that made the context: that
// releases the context's place in its parent and in the deadline timer.
//
// Deadlines are served by one process-wide timer thread, started the first
// time a deadline is set; it fires each context's Done at its deadline.
//
// A context may also carry one value under a key (WithValue), seen by every
// context derived from it. A key is the address of an object private to the
// package that stores the value, so packages cannot read or replace each
// other's values.
#ifndef VUNE_CHAN_CONTEXT_H_
#define VUNE_CHAN_CONTEXT_H_

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "chan/chan.h"

namespace vune::chan {

// Err of a context cancelled by its cancel function: "context canceled".
const Error& ErrCanceled();
// Err of a context whose deadline passed: "context deadline exceeded".
const Error& ErrDeadlineExceeded();

class Context;
using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Fires when the context is cancelled; never fires for Background(). The
  // signal lives as long as the context: hold the ContextPtr while waiting.
  const Signal& Done() const { return done_; }
  // No error while Done has not fired; then ErrCanceled() or
  // ErrDeadlineExceeded() (the parent's reason when the parent was
  // cancelled first).
  Error Err() const;

  // The value stored under key by this context or by the nearest of its
  // ancestors that carries one (WithValue); null when none does. The value
  // lives as long as this context.
  const std::any* Value(const void* key) const;

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Clock::time_point deadline);
  friend ContextPtr WithValue(ContextPtr parent, const void* key, std::any value);
  friend class DeadlineTimer;

  explicit Context(ContextPtr parent) : parent_(std::move(parent)) {}
  void Cancel(const Error& reason);

  const ContextPtr parent_;  // absent for Background()
  // The value this context carries (WithValue); set before the context is
  // handed out and never changed, so it is read without a lock.
  const void* key_ = nullptr;
  std::any value_;
  Signal done_;
  mutable std::mutex mu_;
  Error err_;                                         // guarded by mu_
  std::map<Context*, std::weak_ptr<Context>> children_;  // guarded by mu_
  bool cancelled_ = false;                            // guarded by mu_
  // Place in the deadline timer; guarded by the timer's mutex.
  bool armed_ = false;
  std::multimap<Clock::time_point, std::weak_ptr<Context>>::iterator timer_pos_;
};

// The root context: never cancelled, has no deadline.
ContextPtr Background();

// A child of parent that is cancelled when cancel is called or parent is.
std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);

// A child of parent that is also cancelled, with ErrDeadlineExceeded(), at
// deadline (at once when it has passed).
std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Clock::time_point deadline);

// A child of parent that carries value under key (not null) and is
// cancelled when parent is; it has no cancel function of its own.
ContextPtr WithValue(ContextPtr parent, const void* key, std::any value);

// WithDeadline at now + timeout.
std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Clock::duration timeout);

}  // namespace vune::chan

#endif  // VUNE_CHAN_CONTEXT_H_
