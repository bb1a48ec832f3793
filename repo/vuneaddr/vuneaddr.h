// Addresses of objects in the storage network. Nothing in this tool parses
// them; the package only makes its logger and its error value at start-up.
#ifndef VUNE_REPO_VUNEADDR_VUNEADDR_H_
#define VUNE_REPO_VUNEADDR_VUNEADDR_H_

#include "base/error.h"

namespace vune::vuneaddr {

// "invalid vune address"; made at start-up, returned by nothing here.
const Error& ErrInvalidAddr();

// Start-up: runs the start-ups of log, multiaddr and halvex-peer, then
// obtains the logger "vuneaddr" and makes ErrInvalidAddr. Idempotent;
// called before any other thread runs.
void Init();

}  // namespace vune::vuneaddr

#endif  // VUNE_REPO_VUNEADDR_VUNEADDR_H_
