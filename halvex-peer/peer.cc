/*
 * Runs the start-ups this package builds on, then stores the logger pointer that Log()
 * dereferences, so Log() may be called only after Init().
 */
#include "halvex-peer/peer.h"

#include "base/init_once.h"
#include "base58/base58.h"
#include "halvex-crypto/crypto.h"
#include "multihash/multihash.h"
#include "vune-util/util.h"

namespace vune::peer {

namespace {

const log::EventLogger* logger = nullptr;

}  // namespace

const log::EventLogger& Log() { return *logger; }

void Init() {
  static InitOnce once;
  once.Run([] {
    log::Init();
    base58::Init();
    multihash::Init();
    util::Init();
    crypto::Init();
    logger = &log::Logger("peer");
  });
}

}  // namespace vune::peer
