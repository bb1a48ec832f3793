// Peer identities. Nothing in this tool reads or makes a peer identity; the
// package only obtains its named logger "peer" at start-up, after the
// start-up of the packages it builds on.
#ifndef VUNE_HALVEX_PEER_PEER_H_
#define VUNE_HALVEX_PEER_PEER_H_

#include "log/log.h"

namespace vune::peer {

// The package's named logger, module "peer"; nothing logs through it. Init()
// must have run.
const log::EventLogger& Log();

// Start-up: runs the start-ups of log, base58, multihash, vune-util and
// halvex-crypto, then obtains the logger "peer". Idempotent; called before
// any other thread runs.
void Init();

}  // namespace vune::peer

#endif  // VUNE_HALVEX_PEER_PEER_H_
