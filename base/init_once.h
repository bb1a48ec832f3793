// InitOnce: the flag behind a package's one-time start-up.
//
// Every package has an Init() that makes its process-wide state and first
// runs the Init() of each package it uses, so start-up calls the same Init
// many times over. Each Init runs its body once:
//
//   void Init() {
//     static InitOnce once;
//     once.Run([] {
//       log::Init();
//       logger = &log::Logger("name");
//     });
//   }
//
// The first Run runs the body; every later Run returns at once without
// running it, including one made from inside the body while it still runs
// (packages whose start-ups reach each other again). Start-up runs on the
// main thread before any other thread starts, so the flag is a plain bool:
// Run is not safe to call from several threads at once.
#ifndef VUNE_BASE_INIT_ONCE_H_
#define VUNE_BASE_INIT_ONCE_H_

#include <utility>

namespace vune {

class InitOnce {
 public:
  // Constant-initialised: a function-local `static InitOnce` needs no guard.
  constexpr InitOnce() = default;
  InitOnce(const InitOnce&) = delete;
  InitOnce& operator=(const InitOnce&) = delete;

  // Runs body() on the first call only. The flag is set before body runs.
  template <class F>
  void Run(F&& body) {
    if (started_) return;
    started_ = true;
    std::forward<F>(body)();
  }

 private:
  bool started_ = false;
};

}  // namespace vune

#endif  // VUNE_BASE_INIT_ONCE_H_
