// The lost-pin search of `lost-pins`.
//
// Old pin-set objects stay in the repository after the pin state has moved
// on. The search visits every stored block, recognises pin-set objects by
// their version-1 header (see tool/header.h) and collects every item such an
// object names that is neither recursively nor directly pinned now.
//
// Runs on the caller's thread; it consumes the blockstore's all-keys stream
// (whose task runs beside it) and reads blocks through the DAG service. The
// pinner's sets are read without its lock: nothing may change them meanwhile.
#ifndef VUNE_TOOL_LOSTPINS_H_
#define VUNE_TOOL_LOSTPINS_H_

#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "blocks/blockstore/blockstore.h"
#include "cid/cid.h"
#include "merkledag/merkledag.h"
#include "pin/pin.h"

namespace vune::tool {

// Returns, in no fixed order, every identifier that a stored pin-set object
// names as an item and that is in neither the recursive nor the direct pin
// set; each at most once. Items are compared as version-0 identifiers of the
// link targets' multihashes. Every block is examined at most once: a bucket
// reached through a link is not examined again when the listing delivers it.
// Blocks that cannot be read, and data without a version-1 header, are
// skipped silently. The only error is the all-keys stream's start-up error,
// returned unchanged; a listing that stops early still gives a normal result
// over the blocks delivered.
Result<std::vector<cid::Cid>> FindMaybeLostPins(blockstore::Blockstore& bs,
                                                merkledag::DAGService& dag, pin::Pinner& pinner);

// Visits c and, depth first, the buckets of every pin-set object reached: a
// member of `seen` is skipped, anything else is added to it and read; a
// pin-set object's items (links from position fanout on) that `pinned` lacks
// are added to `missing`, then its buckets (the first min(fanout, links)
// links) are visited in link order. Uses an explicit stack, so deep bucket
// chains use no call stack. Every problem inside is skipped silently; never
// fails.
Error ProcessObject(merkledag::DAGService& dag, const cid::Cid& c, cid::Set& seen,
                    const cid::Set& pinned, cid::Set& missing);

}  // namespace vune::tool

#endif  // VUNE_TOOL_LOSTPINS_H_
