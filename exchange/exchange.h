// The block exchange: a source of blocks that the local blockstore lacks.
//
// The block service asks its exchange for blocks it does not hold and
// announces newly stored blocks to it. The one implementation in this
// system is the offline exchange (exchange/offline/offline.h), which serves
// blocks from a blockstore.
//
// Thread safety: implementations may be called from any number of threads
// at once.
#ifndef VUNE_EXCHANGE_EXCHANGE_H_
#define VUNE_EXCHANGE_EXCHANGE_H_

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "blocks/blocks.h"
#include "chan/chan.h"
#include "chan/context.h"
#include "cid/cid.h"

namespace vune::exchange {

using BlockChan = chan::Chan<blocks::BlockPtr>;

class Interface {
 public:
  virtual ~Interface() = default;

  // Releases what the exchange holds.
  virtual Error Close() = 0;
  // The block named c; ctx bounds the wait.
  virtual Result<blocks::BlockPtr> GetBlock(chan::ContextPtr ctx, const cid::Cid& c) = 0;
  // A queue delivering the blocks of ks that the exchange finds, closed at
  // the end; ctx cancels the delivery. The consumer reads it to its end or
  // cancels ctx.
  virtual Result<std::shared_ptr<BlockChan>> GetBlocks(chan::ContextPtr ctx,
                                                       std::vector<cid::Cid> ks) = 0;
  // Tells the exchange that b is now stored locally.
  virtual Error HasBlock(const blocks::BlockPtr& b) = 0;
  // Whether the exchange reaches other nodes.
  virtual bool IsOnline() = 0;
};

using InterfacePtr = std::shared_ptr<Interface>;

// Runs the packages this one uses once (idempotent); nothing of its own.
void Init();

}  // namespace vune::exchange

#endif  // VUNE_EXCHANGE_EXCHANGE_H_
