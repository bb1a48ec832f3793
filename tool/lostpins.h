// The lost-pin search of `lost-pins`.
//
// Old pin-set objects stay in the repository after the pin state has moved
// on. The search visits every stored block, recognises pin-set objects by
// their version-1 header (see tool/header.h) and collects every item such an
// object names that is neither recursively nor directly pinned now.
//
// Runs on the caller's thread: it consumes the blockstore's all-keys stream
// (whose task runs beside it), reads the listed blocks through a read-ahead
// of the DAG service (merkledag/readahead.h, whose reader threads hold shared
// ownership of the service) and examines every node on the caller's thread.
// Buckets reached through links are read on the caller's thread. The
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
// link targets' multihashes.
//
// The set of visited identifiers keeps only the pin-set objects examined and
// the bucket targets visited, so the search's memory does not grow with the
// number of blocks: a block that is no pin-set object yields nothing however
// often it is read. Every pin-set object is examined once, whether it is
// reached as a bucket first or listed first; a block is fetched at most
// twice (once listed, once as a bucket). Blocks that cannot be read, and
// data without a version-1 header, are skipped silently. The only error is
// the all-keys stream's start-up error, returned unchanged; a listing that
// stops early still gives a normal result over the blocks delivered.
Result<std::vector<cid::Cid>> FindMaybeLostPins(blockstore::Blockstore& bs,
                                                const merkledag::DAGServicePtr& dag,
                                                pin::Pinner& pinner);

// Examines the listed block c, whose read gave `node`: when it is a pin-set
// object not yet in `seen`, adds c to `seen`, adds the items (links from
// position fanout on) that `pinned` lacks to `missing`, then visits its
// buckets (the first min(fanout, links) links) in link order with
// ProcessObject. A block that cannot be read, or is no pin-set object, is
// left out of `seen`. Every problem is skipped silently; never fails.
Error ProcessListed(merkledag::DAGService& dag, const cid::Cid& c,
                    const Result<merkledag::NodePtr>& node, cid::Set& seen, const cid::Set& pinned,
                    cid::Set& missing);

// Visits the bucket target c and, depth first, the buckets of every pin-set
// object reached: a member of `seen` is skipped, anything else is added to it
// (whether or not it can be read or is a pin-set object) and read with dag's
// Get on the caller's thread; a pin-set object's items that `pinned` lacks
// are added to `missing`, then its buckets are visited in link order. Uses
// an explicit stack, so deep bucket chains use no call stack. Every problem
// inside is skipped silently; never fails.
Error ProcessObject(merkledag::DAGService& dag, const cid::Cid& c, cid::Set& seen,
                    const cid::Set& pinned, cid::Set& missing);

}  // namespace vune::tool

#endif  // VUNE_TOOL_LOSTPINS_H_
