/*
 * Calls ErrImplemented once and drops the result, so the error value exists early; repeat calls
 * return at once.
 */
#include "metrics-interface/interface.h"

#include "base/no_destructor.h"

namespace vune::metricsinterface {

VUNE_DEFINE_ERROR(ErrImplemented, "there is implemenation already injected")

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  ErrImplemented();
}

}  // namespace vune::metricsinterface
