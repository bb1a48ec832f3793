#include "repo/vuneaddr/vuneaddr.h"

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "halvex-peer/peer.h"
#include "log/log.h"
#include "multiaddr/multiaddr.h"

namespace vune::vuneaddr {

namespace {

// The package's logger; made at start-up, nothing logs through it.
[[maybe_unused]] const log::EventLogger* logger = nullptr;

}  // namespace

VUNE_DEFINE_ERROR(ErrInvalidAddr, "invalid vune address")

void Init() {
  static InitOnce once;
  once.Run([] {
    log::Init();
    multiaddr::Init();
    peer::Init();
    logger = &log::Logger("vuneaddr");
    ErrInvalidAddr();
  });
}

}  // namespace vune::vuneaddr
