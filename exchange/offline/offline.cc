/*
 * Answers block requests straight from the blockstore: single reads and writes are plain forwards
 * on the caller's thread, while a batch read runs in its own task.
 */
#include "exchange/offline/offline.h"

#include <utility>

#include "base/init_once.h"
#include "chan/task.h"

namespace vune::offline {

Result<blocks::BlockPtr> offlineExchange::GetBlock(chan::ContextPtr /*ctx*/, const cid::Cid& c) {
  return bs->Get(c);
}

Result<std::shared_ptr<exchange::BlockChan>> offlineExchange::GetBlocks(chan::ContextPtr ctx,
                                                                        std::vector<cid::Cid> ks) {
  auto out = std::make_shared<exchange::BlockChan>(0);
  // Captures a copy of the bs pointer rather than this, so the task can outlive the exchange;
  // holding ctx keeps the done reference valid.
  chan::StartTask([bs = bs, ctx = std::move(ctx), ks = std::move(ks), out]() {
    const chan::Signal& done = ctx->Done();
    for (const cid::Cid& k : ks) {
      auto b = bs->Get(k);
      if (!b.ok()) {
        // A failed read never reaches SendOr, so cancellation is checked here too; otherwise a
        // long run of absent keys would be read to the end.
        if (done.Fired()) break;
        continue;
      }
      if (!chan::SendOr(*out, std::move(b).value(), done)) break;
    }
    // Both breaks land here, so a reader draining the queue sees it end.
    out->Close();
  });
  return out;
}

Error offlineExchange::HasBlock(const blocks::BlockPtr& b) { return bs->Put(b); }

void Init() {
  static InitOnce once;
  once.Run([] {
    exchange::Init();
    blockstore::Init();
  });
}

}  // namespace vune::offline
