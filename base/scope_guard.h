// ScopeGuard: runs a function when a scope ends, whichever way it is left
// (falling off the end, return, break, or an exception passing through).
//
//   auto [ctx, cancel] = chan::WithTimeout(...);
//   ScopeGuard cancel_on_exit(std::move(cancel));
//
// The guard owns the function and runs it exactly once, from its destructor,
// unless Dismiss() was called first. The function must not throw. A guard
// belongs to the thread whose scope holds it; it is neither copied nor moved.
#ifndef VUNE_BASE_SCOPE_GUARD_H_
#define VUNE_BASE_SCOPE_GUARD_H_

#include <utility>

namespace vune {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (armed_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The function will not run: the scope's normal way out has done what the
  // guard stood in for.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace vune

#endif  // VUNE_BASE_SCOPE_GUARD_H_
