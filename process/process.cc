#include "process/process.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "chan/task.h"

namespace vune::process {

namespace {

using chan::StartTask;

class ProcessImpl;

// Joins one parent with one child. The parent holds the link (in its children
// and/or waitfors) and the link holds the child; the child knows the link
// (in its waiters) and the link knows the parent, both weakly, so that no
// ownership cycle forms and a parent that nobody holds any more goes away.
class Link {
 public:
  Link(std::weak_ptr<ProcessImpl> parent, ProcessPtr child)
      : parent_(std::move(parent)), child_(std::move(child)) {}

  ProcessPtr Child() {
    std::lock_guard<std::mutex> l(mu_);
    return child_;
  }
  std::shared_ptr<ProcessImpl> Parent() {
    std::lock_guard<std::mutex> l(mu_);
    return parent_.lock();
  }
  void ClearChild() {
    std::lock_guard<std::mutex> l(mu_);
    child_.reset();
  }
  void ParentClear() {
    std::lock_guard<std::mutex> l(mu_);
    parent_.reset();
  }
  // Waits until the child has closed; returns at once when the child has been
  // cleared (which happens only once it has closed).
  void WaitChildClosed() {
    ProcessPtr c = Child();
    if (c != nullptr) c->Closed().Wait();
  }

  // Registers the link in the child's waiters. Runs in a task of its own.
  static void AddToChild(const std::shared_ptr<Link>& link);

 private:
  std::mutex mu_;
  std::weak_ptr<ProcessImpl> parent_;
  ProcessPtr child_;
};

using LinkSet = std::unordered_map<Link*, std::shared_ptr<Link>>;

class ProcessImpl final : public Process, public std::enable_shared_from_this<ProcessImpl> {
 public:
  explicit ProcessImpl(TeardownFunc tf) : teardown_(std::move(tf)) {}

  void AddChild(ProcessPtr child) override { Add(std::move(child), true); }
  void AddChildNoWait(ProcessPtr child) override { Add(std::move(child), false); }

  Error Close() override {
    std::unique_lock<std::mutex> l(mu_);
    if (closing_.Fired()) {
      l.unlock();
      closed_.Wait();
      l.lock();
      return close_err_;
    }
    DoClose(l);
    return close_err_;
  }

  Error CloseAfterChildren() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_.Fired()) return close_err_;
    }
    for (;;) {
      ProcessPtr open_child;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (have_sets_) {
          for (auto& [raw, link] : waitfors_) {
            ProcessPtr c = link->Child();
            if (c != nullptr && !c->Closed().Fired()) {
              open_child = std::move(c);
              break;
            }
          }
        }
      }
      if (open_child == nullptr) break;
      open_child->Closed().Wait();
    }
    return Close();
  }

  const chan::Signal& Closed() const override { return closed_; }
  const chan::Signal& Closing() const override { return closing_; }

  Error Err() override {
    closed_.Wait();
    std::lock_guard<std::mutex> l(mu_);
    return close_err_;
  }

  ProcessPtr Go(ProcessFunc f) override {
    auto child = std::make_shared<ProcessImpl>(nullptr);
    auto waitfor = std::make_shared<ProcessImpl>(nullptr);
    child->WaitFor(waitfor);
    AddChild(child);
    StartTask([f = std::move(f), child, waitfor] {
      ProcessPtr worker = child;
      f(worker);
      waitfor->Close();
      child->CloseAfterChildren();
    });
    return child;
  }

  void SetTeardown(TeardownFunc tf) override {
    if (!tf) Abort("cannot set nil TeardownFunc");
    std::lock_guard<std::mutex> l(mu_);
    if (teardown_) Abort("cannot SetTeardown twice");
    teardown_ = std::move(tf);
    if (closed_.Fired()) close_err_ = teardown_();
  }

  void WaitFor(ProcessPtr q) override {
    if (q == nullptr) Abort("waiting for nil process");
    auto link = std::make_shared<Link>(weak_from_this(), std::move(q));
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_.Fired()) Abort("Process cannot wait after being closed");
      if (have_sets_) waitfors_.emplace(link.get(), link);
    }
    StartTask([link] { Link::AddToChild(link); });
  }

 private:
  friend class Link;

  void Add(ProcessPtr child, bool wait) {
    if (child == nullptr) Abort("adding nil child process");
    auto link = std::make_shared<Link>(weak_from_this(), child);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_.Fired()) Abort("Process cannot add children after being closed");
      if (closing_.Fired()) StartTask([child] { child->Close(); });
      if (have_sets_) {
        if (wait) waitfors_.emplace(link.get(), link);
        children_.emplace(link.get(), link);
      }
    }
    StartTask([link] { Link::AddToChild(link); });
  }

  // The closing sequence; called by the first Close with l holding mu_, and
  // returns with it held.
  void DoClose(std::unique_lock<std::mutex>& l) {
    closing_.Fire();
    if (have_sets_) {
      for (auto& [raw, link] : children_) {
        if (ProcessPtr c = link->Child()) StartTask([c] { c->Close(); });
        link->ParentClear();
      }
      children_.clear();
      LinkSet waitfors;
      waitfors.swap(waitfors_);
      // From here on nothing is recorded in the sets: a child added while the
      // mutex is released below was given a closing task by Add.
      have_sets_ = false;
      for (auto& [raw, link] : waitfors) {
        l.unlock();
        link->WaitChildClosed();
        l.lock();
        link->ParentClear();
      }
    }
    if (teardown_) close_err_ = teardown_();
    closed_.Fire();
    if (!waiters_.empty()) {
      StartTask([waiters = std::move(waiters_)] {
        for (const std::weak_ptr<Link>& weak : waiters) {
          std::shared_ptr<Link> link = weak.lock();
          if (link == nullptr) continue;  // no parent holds it any more
          link->ClearChild();
          if (std::shared_ptr<ProcessImpl> parent = link->Parent()) {
            std::lock_guard<std::mutex> pl(parent->mu_);
            if (parent->have_sets_) {
              parent->waitfors_.erase(link.get());
              parent->children_.erase(link.get());
            }
          }
        }
      });
      waiters_.clear();
    }
  }

  std::mutex mu_;
  // children_ and waitfors_ are present (have_sets_) from creation until the
  // closing sequence releases them.
  bool have_sets_ = true;
  LinkSet children_;
  LinkSet waitfors_;
  // Links in which this process is the child.
  std::vector<std::weak_ptr<Link>> waiters_;
  TeardownFunc teardown_;
  chan::Signal closing_;
  chan::Signal closed_;
  Error close_err_;
};

void Link::AddToChild(const std::shared_ptr<Link>& link) {
  ProcessPtr c = link->Child();
  auto* child = dynamic_cast<ProcessImpl*>(c.get());
  if (child == nullptr) {
    Abort("Process AddToChild: other implementations of Process are not yet supported");
  }
  {
    std::lock_guard<std::mutex> l(child->mu_);
    if (!child->closed_.Fired()) {
      child->waiters_.push_back(link);
      return;
    }
  }
  link->ClearChild();
}

// The background process: never closes.
class Unclosable final : public Process {
 public:
  Unclosable() : p_(std::make_shared<ProcessImpl>(nullptr)) {}

  void AddChild(ProcessPtr child) override { p_->AddChild(std::move(child)); }
  void AddChildNoWait(ProcessPtr child) override { p_->AddChildNoWait(std::move(child)); }
  Error Close() override {
    chan::Signal never;
    never.Wait();
    return Error();
  }
  Error CloseAfterChildren() override { return p_->CloseAfterChildren(); }
  const chan::Signal& Closed() const override { return p_->Closed(); }
  const chan::Signal& Closing() const override { return p_->Closing(); }
  Error Err() override { return p_->Err(); }
  ProcessPtr Go(ProcessFunc f) override { return p_->Go(std::move(f)); }
  void SetTeardown(TeardownFunc tf) override { p_->SetTeardown(std::move(tf)); }
  void WaitFor(ProcessPtr q) override { p_->WaitFor(std::move(q)); }

 private:
  const std::shared_ptr<ProcessImpl> p_;
};

}  // namespace

ProcessPtr WithTeardown(TeardownFunc tf) {
  if (!tf) Abort("nil tf TeardownFunc");
  return std::make_shared<ProcessImpl>(std::move(tf));
}

ProcessPtr Background() {
  static NoDestructor<ProcessPtr> background(std::make_shared<Unclosable>());
  return *background;
}

void Init() {
  static InitOnce once;
  once.Run([] {
    chan::Init();
    Background();
  });
}

}  // namespace vune::process
