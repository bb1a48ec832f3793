// The offline exchange: an exchange that serves blocks from a blockstore and
// stores announced blocks into it, never reaching another node.
//
// Ownership: holds shared ownership of its blockstore; its GetBlocks tasks
// hold what they use.
//
// Thread safety: every operation may be called from any number of threads at
// once, as far as the blockstore allows.
#ifndef VUNE_EXCHANGE_OFFLINE_OFFLINE_H_
#define VUNE_EXCHANGE_OFFLINE_OFFLINE_H_

#include <memory>
#include <vector>

#include "blocks/blockstore/blockstore.h"
#include "exchange/exchange.h"

namespace vune::offline {

// The record is made in place over a blockstore:
//   auto rem = std::make_shared<offline::offlineExchange>(bs);
class offlineExchange final : public exchange::Interface {
 public:
  explicit offlineExchange(blockstore::BlockstorePtr bs) : bs(std::move(bs)) {}

  // Does nothing; no error.
  Error Close() override { return Error(); }
  // The blockstore's Get of c, block and error unchanged (an absent block
  // gives blockstore::ErrNotFound()); ctx is not consulted.
  Result<blocks::BlockPtr> GetBlock(chan::ContextPtr ctx, const cid::Cid& c) override;
  // An unbuffered hand-off fed by one task, which reads ks in order from the
  // blockstore, skips keys it cannot read (ending at once if ctx is already
  // cancelled) and hands over the others; it ends when ctx is cancelled while
  // a block waits, and closes the queue on every way out. Never fails.
  Result<std::shared_ptr<exchange::BlockChan>> GetBlocks(chan::ContextPtr ctx,
                                                         std::vector<cid::Cid> ks) override;
  // The blockstore's Put of b, error unchanged (a stored block is skipped).
  Error HasBlock(const blocks::BlockPtr& b) override;
  // False.
  bool IsOnline() override { return false; }

  const blockstore::BlockstorePtr bs;
};

// Runs the packages this one uses once (idempotent); nothing of its own.
void Init();

}  // namespace vune::offline

#endif  // VUNE_EXCHANGE_OFFLINE_OFFLINE_H_
