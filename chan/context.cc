#include "chan/context.h"

#include <condition_variable>
#include <thread>
#include <vector>

#include "base/abort.h"
#include "base/no_destructor.h"

namespace vune::chan {

VUNE_DEFINE_ERROR(ErrCanceled, "context canceled")
VUNE_DEFINE_ERROR(ErrDeadlineExceeded, "context deadline exceeded")

// The process-wide deadline timer: one thread, started the first time a
// deadline is set, that cancels each armed context when its deadline comes.
// Contexts are held weakly; a context that is cancelled or destroyed first
// leaves the timer at once.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static NoDestructor<DeadlineTimer> timer;
    return *timer;
  }

  void Arm(const std::shared_ptr<Context>& c, Clock::time_point deadline) {
    std::lock_guard<std::mutex> l(mu_);
    {
      // A context cancelled before it is armed stays out of the timer; one
      // cancelled after this check disarms itself (it needs mu_ for that).
      std::lock_guard<std::mutex> cl(c->mu_);
      if (c->cancelled_) return;
    }
    auto it = queue_.emplace(deadline, c);
    c->armed_ = true;
    c->timer_pos_ = it;
    if (!started_) {
      started_ = true;
      // The timer is never destroyed, so its thread may use it for ever.
      std::thread([this] { Run(); }).detach();
    }
    if (it == queue_.begin()) cv_.notify_one();
  }

  void Disarm(Context* c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!c->armed_) return;
    queue_.erase(c->timer_pos_);
    c->armed_ = false;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = queue_.begin();
      // Wait on a copy: the entry may be erased while the lock is released.
      const Clock::time_point deadline = first->first;
      if (deadline > Clock::now()) {
        cv_.wait_until(l, deadline);
        continue;
      }
      std::shared_ptr<Context> c = first->second.lock();
      queue_.erase(first);
      if (!c) continue;
      c->armed_ = false;
      l.unlock();
      c->Cancel(ErrDeadlineExceeded());
      c.reset();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue_;
  bool started_ = false;
};

Context::~Context() {
  if (parent_ != nullptr) {
    std::lock_guard<std::mutex> l(parent_->mu_);
    const_cast<Context*>(parent_.get())->children_.erase(this);
  }
  DeadlineTimer::Get().Disarm(this);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->key_ != nullptr && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

void Context::Cancel(const Error& reason) {
  std::map<Context*, std::weak_ptr<Context>> children;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    err_ = reason;
    children.swap(children_);
  }
  done_.Fire();
  for (auto& [raw, weak] : children) {
    if (std::shared_ptr<Context> c = weak.lock()) c->Cancel(reason);
  }
  if (parent_ != nullptr) {
    std::lock_guard<std::mutex> l(parent_->mu_);
    const_cast<Context*>(parent_.get())->children_.erase(this);
  }
  DeadlineTimer::Get().Disarm(this);
}

ContextPtr Background() {
  static NoDestructor<ContextPtr> background(ContextPtr(new Context(nullptr)));
  return *background;
}

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent) {
  if (parent == nullptr) vune::Abort("cannot create context from nil parent");
  std::shared_ptr<Context> c(new Context(parent));
  // The background context is never cancelled: nothing to register with.
  if (parent->parent_ != nullptr) {
    Context* p = const_cast<Context*>(parent.get());
    Error parent_err;
    {
      std::lock_guard<std::mutex> l(p->mu_);
      if (p->cancelled_) {
        parent_err = p->err_;
      } else {
        p->children_.emplace(c.get(), c);
      }
    }
    if (parent_err) c->Cancel(parent_err);
  }
  return {c, [c] { c->Cancel(ErrCanceled()); }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(std::move(parent));
  auto c = std::const_pointer_cast<Context>(ctx);
  if (deadline <= Clock::now()) {
    c->Cancel(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Arm(c, deadline);
  }
  return {ctx, cancel};
}

ContextPtr WithValue(ContextPtr parent, const void* key, std::any value) {
  if (key == nullptr) vune::Abort("nil key");
  // A child like any other, so that cancelling parent reaches it; its
  // cancel function is dropped, as it has none of its own.
  ContextPtr ctx = WithCancel(std::move(parent)).first;
  auto c = std::const_pointer_cast<Context>(ctx);
  c->key_ = key;
  c->value_ = std::move(value);
  return ctx;
}

std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Clock::duration timeout) {
  return WithDeadline(std::move(parent), Clock::now() + timeout);
}

}  // namespace vune::chan
