// The blockstore: blocks kept in a datastore under the namespace "/blocks".
//
// A block with identifier c is stored under the block key of c (see
// blocks/ds-help/dshelp.h) inside a namespace wrapper over the datastore
// given to NewBlockstore, so the repository datastore sees it as
// "/blocks/" + base32 of c's binary form. AllKeysChan lists the identifiers
// of all stored blocks as a stream.
//
// Diagnostics go to the named logger "blockstore".
//
// Ownership: the blockstore holds shared ownership of its datastore; its
// all-keys task holds shared ownership of what it uses.
//
// Thread safety: every operation may be called from any number of threads at
// once; none takes a lock, so concurrent calls rely on the datastore's own
// safety.
#ifndef VUNE_BLOCKS_BLOCKSTORE_BLOCKSTORE_H_
#define VUNE_BLOCKS_BLOCKSTORE_BLOCKSTORE_H_

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "blocks/blocks.h"
#include "chan/chan.h"
#include "chan/context.h"
#include "cid/cid.h"
#include "datastore/datastore.h"
#include "datastore/key.h"

namespace vune::blockstore {

// The key "/blocks", the namespace of every block key.
const datastore::Key& BlockPrefix();

// "blockstore: block not found": Get of a block that is not stored, or of the
// absent identifier.
const Error& ErrNotFound();
// "the retrieved value is not a Block": Get when the stored value is not a
// byte string.
const Error& ValueTypeMismatch();
// "block in storage has different hash than requested": Get with re-hashing
// on, when the stored data do not hash to the requested identifier.
const Error& ErrHashMismatch();

// Capacity of the all-keys stream's output queue.
inline constexpr size_t kAllKeysQueueCapacity = 128;

using CidChan = chan::Chan<cid::Cid>;

class Blockstore {
 public:
  virtual ~Blockstore() = default;

  // Lists the identifiers of every stored block. Runs a keys-only query with
  // prefix "/blocks" and returns at once the receiving end of a queue of 128
  // identifiers, fed by a task of its own; a failing query is returned and
  // starts nothing. The task reads the listing with Take (so a listing that
  // produces on demand runs on the task's thread) and delivers the
  // identifier of every listed key that decodes (names that do not decode
  // are logged at WARNING and skipped), in the order the store lists them,
  // handing them over in batches of up to 64; it stops at the end of the
  // listing, at the first error result (logged at DEBUG) or when ctx is done
  // (identifiers not yet queued are dropped), and then closes the listing's
  // process and, after that, the queue. A consumer that stops reading must
  // cancel ctx, or the task waits on the full queue.
  virtual Result<std::shared_ptr<CidChan>> AllKeysChan(chan::ContextPtr ctx) = 0;

  // Deletes the block stored under c (present identifier required); the
  // datastore's error unchanged (datastore::ErrNotFound() when absent).
  virtual Error DeleteBlock(const cid::Cid& c) = 0;

  // The block stored under c: a block holding the stored bytes (moved, not
  // copied) under c itself. The absent identifier logs "nil cid in
  // blockstore" at ERROR and gives ErrNotFound(); an absent block gives
  // ErrNotFound(); a stored value that is not a byte string gives
  // ValueTypeMismatch(); other datastore errors are returned unchanged.
  virtual Result<blocks::BlockPtr> Get(const cid::Cid& c) = 0;

  // Whether a block is stored under c (present identifier required); the
  // datastore's answer and error unchanged.
  virtual Result<bool> Has(const cid::Cid& c) = 0;

  // Stores the block's bytes under its identifier unless the datastore says
  // it holds it already (a failing Has counts as absent). Write errors are
  // returned unchanged.
  virtual Error Put(const blocks::BlockPtr& block) = 0;

  // Stores, in one datastore batch, every block of the list the datastore
  // does not hold yet, in list order. Errors of making the batch, of adding a
  // write to it and of its commit are returned unchanged.
  virtual Error PutMany(const std::vector<blocks::BlockPtr>& blocks) = 0;
};

using BlockstorePtr = std::shared_ptr<Blockstore>;

// A blockstore over the namespace BlockPrefix() of d (which must not be
// null). Never fails. Init() must have run.
BlockstorePtr NewBlockstore(std::shared_ptr<datastore::Batching> d);

// Runs the start-ups of the packages it builds on (metrics-interface among
// them), then makes the logger "blockstore", BlockPrefix() and the error
// values; runs once at start-up (idempotent).
void Init();

}  // namespace vune::blockstore

#endif  // VUNE_BLOCKS_BLOCKSTORE_BLOCKSTORE_H_
