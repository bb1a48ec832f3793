// The pinner: the repository's pin state.
//
// Three identifier sets: recursive pins (an object and everything reachable
// from it through links), direct pins (the object alone) and internal pins
// (the objects that store the pin state itself: the pin root, the pin-set
// nodes and the empty node). LoadPinner reads the state from the pin root
// recorded under "/local/pins"; the operations query and change the sets in
// memory; Flush writes them back as pin-set objects (pin/set.h) under a new
// root and moves "/local/pins" to it.
//
// Stored state: the value of "/local/pins" is the binary form of the root's
// identifier. The root is a DAG node without data with two links, "direct"
// and "recursive", naming the top pin-set node of each set.
//
// Ownership: a Pinner holds shared ownership of its datastore and of both DAG
// services. It is made only by LoadPinner and has no close operation.
//
// Thread safety: a read-write lock guards the sets. IsPinned,
// IsPinnedWithType and CheckIfPinned share it; Pin, Unpin, PinWithMode,
// RemovePinWithMode, InternalPins and Flush take it alone, and hold it for
// the whole operation, DAG reads and writes included. DirectKeys and
// RecursiveKeys take no lock: they must not run beside an operation that
// changes the pinner.
//
// The searches below recursive roots (IsPinned, IsPinnedWithType with modes
// 2 and 5, CheckIfPinned, Unpin) keep no record of visited nodes and so cost
// one read per path through the graph; they run on an explicit stack, and a
// link back to a node on the current path (possible only in a damaged store,
// where nothing checks a block's hash) fails them with "DAG cycle: ...".
#ifndef VUNE_PIN_PIN_H_
#define VUNE_PIN_PIN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chan/context.h"
#include "cid/cid.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "key/key.h"
#include "merkledag/merkledag.h"
#include "merkledag/node.h"

namespace vune::pin {

// How an identifier is pinned.
using PinMode = int64_t;
inline constexpr PinMode Recursive = 0;  // "recursive"
inline constexpr PinMode Direct = 1;     // "direct"
inline constexpr PinMode Indirect = 2;   // "indirect": below a recursive pin
inline constexpr PinMode Internal = 3;   // "internal": part of the stored pin state
inline constexpr PinMode NotPinned = 4;  // "not pinned"
inline constexpr PinMode Any = 5;        // "any": a query for any of the above

// One answer of CheckIfPinned.
struct Pinned {
  cid::Cid Key;
  PinMode Mode = NotPinned;
  cid::Cid Via;  // the recursive root Key was found under; mode 2 only

  // "pinned via <Via>" (mode 2), "not pinned" (mode 4), otherwise "pinned: "
  // and the mode's name ("pinned: " alone for a mode outside the table).
  std::string String() const;
};

// The answer of IsPinned and IsPinnedWithType: why the identifier is pinned
// ("recursive", "direct", "internal", or the text of the recursive root it
// lies below) and whether it is; ("", false) when it is not.
struct PinState {
  std::string reason;
  bool pinned = false;
};

class Pinner {
 public:
  virtual ~Pinner() = default;

  // One record per identifier: those in the recursive, direct or internal
  // set first, in input order (an identifier given twice is answered
  // twice); then those found below a recursive root (mode 2, with Via), in
  // the order found; then the rest (mode 4), in no fixed order. A version-1
  // identifier is never found below a root. A failed DAG read ends the
  // search with its error and no list.
  virtual Result<std::vector<Pinned>> CheckIfPinned(const std::vector<cid::Cid>& cids) = 0;

  // The direct pins, in no fixed order; members that do not parse back as an
  // identifier are left out. No lock: see above.
  virtual std::vector<cid::Cid> DirectKeys() = 0;

  // Stores both sets as pin-set objects under a new root, stores the empty
  // node and puts the root's identifier under "/local/pins"; the internal set
  // becomes the objects of this state. Errors of the pin-set writer or of
  // the DAG service are returned as they are; a failed datastore write gives
  // "cannot store pin state: <error>". On failure the sets are unchanged and
  // objects stored before the failure stay stored.
  virtual Error Flush() = 0;

  // The internal pins, in no fixed order.
  virtual std::vector<cid::Cid> InternalPins() = 0;

  // IsPinnedWithType with mode Any.
  virtual Result<PinState> IsPinned(const cid::Cid& c) = 0;

  // Whether c is pinned in mode (Recursive, Direct, Internal, Indirect, or
  // Any: those tests in that order). Indirect searches below every recursive
  // root for c's multihash; a failed DAG read there is returned. Any other
  // mode: "Invalid Pin Mode '<mode>', must be one of {1, 2, 0, 3, 5}".
  virtual Result<PinState> IsPinnedWithType(const cid::Cid& c, PinMode mode) = 0;

  // Pins node. With recurse, reads node's whole graph through the DAG
  // service first (its error returned) and adds it to the recursive set,
  // dropping a direct pin of it (kept when the read fails); an existing
  // recursive pin succeeds at once. Without recurse, reads the node (its
  // error returned), refuses one pinned recursively ("<base58 multihash>
  // already pinned recursively") and adds it to the direct set.
  virtual Error Pin(chan::ContextPtr ctx, const merkledag::NodePtr& node, bool recurse) = 0;

  // Adds c to the recursive (mode 0) or direct (mode 1) set; nothing is read
  // and no other set changes. Other modes do nothing.
  virtual void PinWithMode(const cid::Cid& c, PinMode mode) = 0;

  // The recursive pins, in no fixed order; members that do not parse back as
  // an identifier are left out. No lock: see above.
  virtual std::vector<cid::Cid> RecursiveKeys() = 0;

  // Removes c from the recursive (mode 0) or direct (mode 1) set. Any other
  // mode is a programming error: aborts with "unrecognized pin type".
  virtual void RemovePinWithMode(const cid::Cid& c, PinMode mode) = 0;

  // Removes a pin of c: a direct pin always; a recursive pin only with
  // recursive ("<c> is pinned recursively" otherwise). Errors: ErrNotPinned()
  // when c is not pinned, "<c> is pinned indirectly under <reason>" when it
  // lies below a recursive root or is internal, or a failed DAG read of the
  // search. ctx is not consulted.
  virtual Error Unpin(chan::ContextPtr ctx, const cid::Cid& c, bool recursive) = 0;
};

using PinnerPtr = std::shared_ptr<Pinner>;

// "not pinned".
const Error& ErrNotPinned();

// The datastore key of the pin root, "/local/pins".
const datastore::Key& pinDatastoreKey();

// Loads the pin state: the root identifier from d, the root node and both
// pin sets through internal (under one context with a 5-second deadline,
// which only a block exchange would consult). Every object read is an
// internal pin; dserv serves the pinner's later graph reads and searches.
// Errors: "cannot load pin state: <error>" (d's read failed; a repository
// without pins gives "datastore: key not found" inside), "cannot load pin
// state: /local/pins was not bytes", the identifier decoder's error
// unchanged, "cannot find pinning root object: <error>", "cannot load
// recursive pins: <error>", "cannot load direct pins: <error>". A bucket
// child shared by several paths of one set is walked once.
Result<PinnerPtr> LoadPinner(std::shared_ptr<datastore::Datastore> d,
                             merkledag::DAGServicePtr dserv, merkledag::DAGServicePtr internal);

// Within the package, exposed for tests: whether child (the raw multihash
// bytes of a node) lies below root, searched depth first through ds with a
// context that is never cancelled; a link back to a node on the current path
// fails with "DAG cycle: ...".
Result<bool> hasChild(merkledag::LinkService& ds, const cid::Cid& root, const key::Key& child);

// Makes the logger "pin", pinDatastoreKey, ErrNotPinned and emptyKey, after
// the packages used; if emptyKey does not decode, logs "failed to decode
// empty key constant" at ERROR and ends the process with status 1. Runs once
// (idempotent).
void Init();

}  // namespace vune::pin

#endif  // VUNE_PIN_PIN_H_
