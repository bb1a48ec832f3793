// The interface through which a metrics implementation is injected. Nothing
// in this tool injects one; the package only makes its error value at
// start-up.
#ifndef VUNE_METRICS_INTERFACE_INTERFACE_H_
#define VUNE_METRICS_INTERFACE_INTERFACE_H_

#include "base/error.h"

namespace vune::metricsinterface {

// "there is implemenation already injected"; made at start-up, returned by
// nothing here.
const Error& ErrImplemented();

// Start-up: makes ErrImplemented. Idempotent; called before any other thread
// runs.
void Init();

}  // namespace vune::metricsinterface

#endif  // VUNE_METRICS_INTERFACE_INTERFACE_H_
