/*
 * Defines one shared error value and builds it through a run-once guard.
 */
#include "metrics-interface/interface.h"

#include "base/init_once.h"
#include "base/no_destructor.h"

namespace vune::metricsinterface {

VUNE_DEFINE_ERROR(ErrImplemented, "there is implemenation already injected")

void Init() {
  static InitOnce once;
  // The result is dropped; the call itself makes the value.
  once.Run([] { ErrImplemented(); });
}

}  // namespace vune::metricsinterface
