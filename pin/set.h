// Pin-set objects: how a set of identifiers is stored as DAG nodes.
//
// A pin-set node carries a header (the message pin::pb::Set, preceded by its
// length as an unsigned varint) in its data. Its first `fanout` links are
// bucket links, bucket h at position h; every later link is an item link
// whose hash is the multihash of one identifier (size 0). Every link has the
// empty name.
//
// The writer puts 256 buckets in every node. A node whose share of the set is
// below 8192 identifiers lists them itself, sorted by multihash bytes (stable:
// equal multihashes keep their arrival order); a larger share goes entirely
// into its buckets, each identifier into bucket FNV-1a(seed, binary form) mod
// 256, and each used bucket becomes a pin-set node of its own. An unused
// bucket links to the empty node (emptyKey) with size 0. Every node gets a
// fresh random seed.
//
// An item is stored by its multihash alone: a version-1 identifier comes back
// as the version-0 identifier (codec 112) of the same multihash.
//
// The writer and the reader report every internal object of the stored set
// (set nodes, bucket children and, for every empty bucket link, emptyKey) to
// a keyObserver, so that the caller can keep them as internal pins.
//
// The reader walks buckets with an explicit stack, so deep trees cost no
// call stack. Nothing checks a block's hash when it is read, so a damaged
// store can make bucket links lead back to one of their ancestors: the walk
// then fails with an error ("pin set cycle: ...") instead of looping.
//
// Nothing here keeps state or takes a lock: every function runs on the
// caller's thread, and the nodes it builds or reads are the caller's alone.
#ifndef VUNE_PIN_SET_H_
#define VUNE_PIN_SET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chan/context.h"
#include "cid/cid.h"
#include "merkledag/merkledag.h"
#include "merkledag/node.h"
#include "pin/internal/pb/header.h"

namespace vune::pin {

// Number of bucket links of every node the writer makes.
inline constexpr uint32_t kDefaultFanout = 256;
// A node whose expected item count is below this holds its items itself.
inline constexpr uint64_t kMaxItems = 8192;

// The next identifier of a set being stored, or nullopt once exhausted.
using itemIterator = std::function<std::optional<cid::Cid>()>;
// Called with the identifier of every internal object of a stored set.
using keyObserver = std::function<void(const cid::Cid&)>;
// Called with each item link and its index among the items of its own node
// (0 for the first); an error ends the walk with that error.
using walkerFunc = std::function<Error(size_t index, const merkledag::Link& link)>;

// The identifier of the empty DAG node (no links, no data), decoded by
// Init() from "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n".
const cid::Cid& emptyKey();

// Source of the random bytes of the seeds: fills `out` with `n` bytes or
// returns an error. The default reads the system's cryptographic source
// (getrandom).
using RandomSource = Error (*)(unsigned char* out, size_t n);

// Replaces the random source (nullptr restores the default). For tests; call
// only while no store is running.
void SetRandomSourceForTest(RandomSource source);

// A fresh seed: 4 random bytes read as a little-endian unsigned number. The
// random source's error is returned as it is.
Result<uint32_t> randomSeed();

// 32-bit FNV-1a over the 4 seed bytes (least significant first), then the
// binary form of c.
uint32_t hash(uint32_t seed, const cid::Cid& c);

// Orders item links by their multihash bytes (lexicographic, unsigned; a
// proper prefix sorts first); the writer sorts with it stably.
struct sortByHash {
  bool operator()(const merkledag::Link& a, const merkledag::Link& b) const {
    return a.Hash.bytes() < b.Hash.bytes();
  }
};

// An iterator over cids that keeps its own position; the list is copied in
// and the caller's list is not changed.
itemIterator getCidListIterator(std::vector<cid::Cid> cids);

// Puts the varint length of hdr's encoding and the encoding into the data of
// n (SetData: the node's cached encoding and identifier are dropped).
Error writeHdr(merkledag::Node& n, const pb::Set& hdr);

// Reads the header at the front of n's data. Errors, tested in this order:
// "invalid Set header length" (no complete varint, or one that does not fit
// 64 bits), "impossibly large Set header length" (more bytes promised than
// follow), the header decoder's error unchanged, "unsupported Set version:
// <n>" (version other than 1; absent reads 0), "impossibly large Fanout"
// (fanout above the number of links). Bytes after the header are ignored.
Result<pb::Set> readHdr(const merkledag::Node& n);

// Builds one pin-set node for the identifiers iter yields (estimatedLen of
// them expected). Its bucket children are added to dag and reported to
// internalKeys (after emptyKey, which every node reports once); the node
// itself is neither added nor reported. Errors of the random source, of a
// child's store, size or Add are returned at once; children already added
// stay stored. Every identifier must be valid, and fewer than 8192 may
// share one binary form.
Result<merkledag::NodePtr> storeItems(chan::ContextPtr ctx, merkledag::DAGService& dag,
                                      uint64_t estimatedLen, const itemIterator& iter,
                                      const keyObserver& internalKeys);

// Stores cids as a pin set: the top node is built with storeItems, added to
// dag and reported to internalKeys last. Returns the top node.
Result<merkledag::NodePtr> storeSet(chan::ContextPtr ctx, merkledag::DAGService& dag,
                                    const std::vector<cid::Cid>& cids,
                                    const keyObserver& internalKeys);

// Visits every item of the pin set below n, depth first: a node's own items
// (fn with indexes from 0), then the whole subtree of bucket 0, of bucket 1,
// and so on. Every bucket link is reported to children (empty ones too)
// before it is followed; links to emptyKey are not followed. Errors: those of
// readHdr for any node, of fetching a bucket child (for example
// merkledag::ErrNotFound()), of fn, and "pin set cycle: <id> links back to
// one of its ancestors" for a bucket link to a node on the current path.
//
// With skipWalkedBuckets, a bucket child already walked by this call is
// reported to children but not walked again: the items it holds were seen
// already, so only repeated items are left out (this keeps a store whose
// buckets share children from being walked once per path).
Error walkItems(chan::ContextPtr ctx, merkledag::DAGService& dag, const merkledag::NodePtr& n,
                const walkerFunc& fn, const keyObserver& children,
                bool skipWalkedBuckets = false);

// The items of the pin set named by the first link of root called name, as
// version-0 identifiers in walk order (repeats kept, unless
// skipWalkedBuckets leaves out those of a repeated bucket child). The link's
// target and every internal object below it go to internalKeys. Errors: the
// missing link (merkledag::ErrLinkNotFound()), a failed fetch of the target,
// or walkItems' error; no list then.
Result<std::vector<cid::Cid>> loadSet(chan::ContextPtr ctx, merkledag::DAGService& dag,
                                      const merkledag::NodePtr& root, std::string_view name,
                                      const keyObserver& internalKeys,
                                      bool skipWalkedBuckets = false);

}  // namespace vune::pin

#endif  // VUNE_PIN_SET_H_
