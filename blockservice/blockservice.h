// The block service: the one road by which DAG reads and writes reach blocks.
//
// Reads go to the blockstore first and, when the service has an exchange, to
// the exchange for what the blockstore lacks; newly stored blocks are
// announced to the exchange. Without an exchange (local mode) the service
// only reads and writes the blockstore.
//
// Not-found errors are mapped layer by layer: the blockstore's
// blockstore::ErrNotFound() becomes ErrNotFound() here.
//
// Diagnostics go to the named logger "blockservice" (debug lines only, and
// the warning of New in local mode).
//
// Ownership: the service holds shared ownership of its blockstore and
// exchange; it closes neither. GetBlocks tasks hold what they use.
//
// Thread safety: no lock; every operation may run from any number of threads
// at once, as far as the blockstore and exchange allow.
#ifndef VUNE_BLOCKSERVICE_BLOCKSERVICE_H_
#define VUNE_BLOCKSERVICE_BLOCKSERVICE_H_

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "blocks/blocks.h"
#include "blocks/blockstore/blockstore.h"
#include "chan/chan.h"
#include "chan/context.h"
#include "cid/cid.h"
#include "exchange/exchange.h"

namespace vune::blockservice {

// "blockservice: key not found".
const Error& ErrNotFound();

class BlockService {
 public:
  BlockService(blockstore::BlockstorePtr bs, exchange::InterfacePtr rem)
      : Blockstore(std::move(bs)), Exchange(std::move(rem)) {}

  // Stores o unless the blockstore holds it, then announces it to the
  // exchange. Returns o's identifier. Errors: the blockstore's Has or Put
  // error unchanged; "blockservice is closed" when the announcement fails
  // (the block stays stored). A block already stored is neither written nor
  // announced.
  Result<cid::Cid> AddBlock(const blocks::BlockPtr& o);

  // Stores, with one PutMany, the blocks of bs the blockstore does not hold
  // (in input order), announces each to the exchange and returns their
  // identifiers in input order; blocks already present are left out. Errors:
  // the first Has error (nothing stored), the PutMany error, or "blockservice
  // is closed (<exchange error>)" at the first failed announcement (all
  // blocks stay stored; later ones are not announced).
  Result<std::vector<cid::Cid>> AddBlocks(const std::vector<blocks::BlockPtr>& bs);

  // The block named c: from the blockstore, else from the exchange (which
  // alone consults ctx). An absent block gives ErrNotFound(); any other
  // blockstore or exchange error is returned unchanged.
  Result<blocks::BlockPtr> GetBlock(chan::ContextPtr ctx, const cid::Cid& c);

  // An unbuffered hand-off fed by one task: the blockstore's blocks of ks in
  // key order, then, for the misses, what the exchange delivers. The queue
  // closes at the end, or when ctx is cancelled while a block waits to be
  // taken; misses show only as fewer blocks than keys. A consumer that stops
  // reading must cancel ctx, or the task waits for ever.
  std::shared_ptr<exchange::BlockChan> GetBlocks(chan::ContextPtr ctx, std::vector<cid::Cid> ks);

  // The blockstore's DeleteBlock of o's identifier, error unchanged; the
  // exchange is not told.
  Error DeleteBlock(const blocks::BlockPtr& o);

  // The exchange's Close result; no error without an exchange. The
  // blockstore is not closed.
  Error Close();

  const blockstore::BlockstorePtr Blockstore;
  const exchange::InterfacePtr Exchange;  // may be null
};

using BlockServicePtr = std::shared_ptr<BlockService>;

// A service over bs with the exchange rem (null: local mode, announced by the
// warning "blockservice running in local (offline) mode."). Init() must have
// run.
BlockServicePtr New(blockstore::BlockstorePtr bs, exchange::InterfacePtr rem);

// Makes the logger "blockservice" and ErrNotFound(); runs once at start-up
// (idempotent).
void Init();

}  // namespace vune::blockservice

#endif  // VUNE_BLOCKSERVICE_BLOCKSERVICE_H_
