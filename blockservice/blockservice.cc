/*
 * Block reads and writes pass through a blockstore, with an optional exchange as the fallback for
 * reads and the listener for new blocks. Single operations run in the caller's thread, while the
 * bulk read starts a task that feeds a queue. Init must run before the calls that log, since they
 * dereference the shared logger pointer it sets.
 */
#include "blockservice/blockservice.h"

#include <optional>
#include <utility>

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "chan/task.h"
#include "log/log.h"

namespace vune::blockservice {

VUNE_DEFINE_ERROR(ErrNotFound, "blockservice: key not found")

namespace {
const log::EventLogger* logger = nullptr;
}  // namespace

Result<cid::Cid> BlockService::AddBlock(const blocks::BlockPtr& o) {
  cid::Cid c = o->Cid();
  auto has = Blockstore->Has(c);
  if (!has.ok()) return has.error();
  if (*has) return c;
  if (Error err = Blockstore->Put(o)) return err;
  // An Error tests true when it holds a failure, so this branch is taken only when the
  // announcement failed, after Put has succeeded.
  if (Exchange != nullptr && Exchange->HasBlock(o)) {
    return Error::New("blockservice is closed");
  }
  return c;
}

Result<std::vector<cid::Cid>> BlockService::AddBlocks(const std::vector<blocks::BlockPtr>& bs) {
  std::vector<blocks::BlockPtr> to_store;
  to_store.reserve(bs.size());
  for (const auto& b : bs) {
    auto has = Blockstore->Has(b->Cid());
    if (!has.ok()) return has.error();
    // Nothing is written until PutMany, so an absent block listed twice in bs passes this check
    // both times and its identifier is returned twice.
    if (!*has) to_store.push_back(b);
  }
  if (Error err = Blockstore->PutMany(to_store)) return err;
  std::vector<cid::Cid> out;
  out.reserve(to_store.size());
  for (const auto& b : to_store) {
    if (Exchange != nullptr) {
      if (Error err = Exchange->HasBlock(b)) {
        return Error::Format("blockservice is closed (%s)", err.message().c_str());
      }
    }
    out.push_back(b->Cid());
  }
  return out;
}

Result<blocks::BlockPtr> BlockService::GetBlock(chan::ContextPtr ctx, const cid::Cid& c) {
  VLOG_DEBUGF(*logger, "BlockService GetBlock: '%s'", c.String().c_str());
  auto b = Blockstore->Get(c);
  if (b.ok()) return b;
  // Only a not-found result falls through to the exchange; another blockstore error, such as a
  // failed read, skips it and is returned at the end.
  if (b.error() == blockstore::ErrNotFound() && Exchange != nullptr) {
    VLOG_DEBUG(*logger, "Blockservice: Searching kelvane");
    auto r = Exchange->GetBlock(std::move(ctx), c);
    if (r.ok()) return r;
    if (r.error() == blockstore::ErrNotFound()) return ErrNotFound();
    return r.error();
  }
  VLOG_DEBUG(*logger, "Blockservice GetBlock: Not found");
  if (b.error() == blockstore::ErrNotFound()) return ErrNotFound();
  return b.error();
}

std::shared_ptr<exchange::BlockChan> BlockService::GetBlocks(chan::ContextPtr ctx,
                                                             std::vector<cid::Cid> ks) {
  auto out = std::make_shared<exchange::BlockChan>(0);
  // The task captures its own shared pointers instead of this, so it can outlive the service.
  chan::StartTask([bstore = Blockstore, rem = Exchange, ctx = std::move(ctx), ks = std::move(ks),
                   out]() {
    const chan::Signal& done = ctx->Done();
    std::vector<cid::Cid> misses;
    for (const cid::Cid& k : ks) {
      auto b = bstore->Get(k);
      // Every Get error counts as a miss here, not just not-found. With keys a, b, c and b
      // failing, a and c are sent first and b is then asked of the exchange.
      if (!b.ok()) {
        misses.push_back(k);
        continue;
      }
      VLOG_DEBUG(*logger, "Blockservice: Got data in datastore");
      if (!chan::SendOr(*out, std::move(b).value(), done)) {
        out->Close();
        return;
      }
    }
    if (!misses.empty() && rem != nullptr) {
      // ctx is copied, not moved, because done refers into it and is still used in the loop below.
      auto rblocks = rem->GetBlocks(ctx, std::move(misses));
      if (!rblocks.ok()) {
        VLOG_DEBUGF(*logger, "Error with GetBlocks: %s", rblocks.error().message().c_str());
      } else {
        exchange::BlockChan& in = **rblocks;
        for (;;) {
          std::optional<blocks::BlockPtr> b;
          // RecvOr returns false on cancellation; an empty b means the exchange closed its queue.
          // Both lead to the Close below, without which the consumer would wait for ever.
          if (!chan::RecvOr(in, done, &b) || !b.has_value()) break;
          if (!chan::SendOr(*out, std::move(*b), done)) break;
        }
      }
    }
    out->Close();
  });
  return out;
}

Error BlockService::DeleteBlock(const blocks::BlockPtr& o) {
  return Blockstore->DeleteBlock(o->Cid());
}

Error BlockService::Close() {
  VLOG_DEBUG(*logger, "blockservice is shutting down...");
  if (Exchange == nullptr) return Error();
  return Exchange->Close();
}

BlockServicePtr New(blockstore::BlockstorePtr bs, exchange::InterfacePtr rem) {
  if (rem == nullptr) {
    VLOG_WARNING(*logger, "blockservice running in local (offline) mode.");
  }
  return std::make_shared<BlockService>(std::move(bs), std::move(rem));
}

void Init() {
  static InitOnce once;
  once.Run([] {
    blocks::Init();
    blockstore::Init();
    exchange::Init();
    log::Init();
    logger = &log::Logger("blockservice");
    ErrNotFound();
  });
}

}  // namespace vune::blockservice
