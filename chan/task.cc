#include "chan/task.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/no_destructor.h"

namespace vune::chan {

namespace {

// Idle threads beyond this many end instead of waiting for more work.
constexpr size_t kMaxIdle = 256;

// An idle thread waiting for its next task.
struct IdleThread {
  std::condition_variable cv;
  std::function<void()> task;  // set, under the runner's mutex, to wake it
};

class TaskRunner {
 public:
  void Start(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!idle_.empty()) {
        IdleThread* t = idle_.back();
        idle_.pop_back();
        t->task = std::move(task);
        t->cv.notify_one();
        return;
      }
    }
    // The runner is never destroyed, so its threads may use it for ever.
    std::thread([this, task = std::move(task)]() mutable { Loop(std::move(task)); }).detach();
  }

 private:
  void Loop(std::function<void()> task) {
    IdleThread self;
    for (;;) {
      task();
      task = nullptr;  // release what the task captured before going idle
      std::unique_lock<std::mutex> l(mu_);
      if (idle_.size() >= kMaxIdle) return;
      idle_.push_back(&self);
      self.cv.wait(l, [&] { return self.task != nullptr; });
      task = std::move(self.task);
      self.task = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<IdleThread*> idle_;
};

}  // namespace

void StartTask(std::function<void()> task) {
  static NoDestructor<TaskRunner> runner;
  runner->Start(std::move(task));
}

}  // namespace vune::chan
