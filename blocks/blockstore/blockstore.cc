#include "blocks/blockstore/blockstore.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "blocks/ds-help/dshelp.h"
#include "chan/task.h"
#include "datastore/namespace/namespace.h"
#include "datastore/query/query.h"
#include "log/log.h"
#include "metrics-interface/interface.h"

namespace vune::blockstore {

VUNE_DEFINE_ERROR(ErrNotFound, "blockstore: block not found")
VUNE_DEFINE_ERROR(ValueTypeMismatch, "the retrieved value is not a Block")
VUNE_DEFINE_ERROR(ErrHashMismatch, "block in storage has different hash than requested")

namespace {

const log::EventLogger* logger = nullptr;

const datastore::Key* block_prefix = nullptr;

// Every single-block operation goes through this conversion, and AllKeysTask reverses it with
// BinaryFromDsKey and Cast. The two directions must stay in step, or listed keys are logged and
// skipped.
datastore::Key BlockKey(const cid::Cid& c) { return dshelp::NewKeyFromBinary(c.KeyString()); }

class blockstore final : public Blockstore {
 public:
  explicit blockstore(std::shared_ptr<datastore::Batching> ds) : datastore_(std::move(ds)) {}

  Result<std::shared_ptr<CidChan>> AllKeysChan(chan::ContextPtr ctx) override;
  Error DeleteBlock(const cid::Cid& c) override { return datastore_->Delete(BlockKey(c)); }
  Result<blocks::BlockPtr> Get(const cid::Cid& c) override;
  Result<bool> Has(const cid::Cid& c) override { return datastore_->Has(BlockKey(c)); }
  Error Put(const blocks::BlockPtr& block) override;
  Error PutMany(const std::vector<blocks::BlockPtr>& blocks) override;

 private:
  // Present without error: the key is stored. A failing Has counts as absent.
  bool Stored(const datastore::Key& k) {
    // Counting a failed lookup as absent costs at most a redundant write; counting it as present
    // would drop the block silently.
    auto has = datastore_->Has(k);
    return has.ok() && *has;
  }

  // The namespace wrapper over the datastore given to NewBlockstore; every
  // key used here is relative to it.
  const std::shared_ptr<datastore::Batching> datastore_;
  // When true, Get checks the stored data against the requested identifier.
  // Nothing in this system turns it on.
  const bool rehash_ = false;
};

Result<blocks::BlockPtr> blockstore::Get(const cid::Cid& c) {
  // An undefined identifier is answered as not found without touching the datastore.
  if (!c.defined()) {
    VLOG_ERROR(*logger, "nil cid in blockstore");
    return ErrNotFound();
  }
  auto v = datastore_->Get(BlockKey(c));
  if (!v.ok()) {
    // Errors compare by identity, so the datastore's own sentinel is exchanged for this package's;
    // callers need to know only one. Other errors pass through unchanged.
    if (v.error() == datastore::ErrNotFound()) return ErrNotFound();
    return v.error();
  }
  if (!v->is_bytes()) return ValueTypeMismatch();
  std::string data = v->TakeBytes();
  if (rehash_) {
    // The block is named by the hash of what was read, and that name is then compared with the
    // requested one.
    auto b = blocks::NewBlock(std::move(data));
    if (!b->cid().Equals(c)) return ErrHashMismatch();
    return blocks::BlockPtr(std::move(b));
  }
  auto b = blocks::NewBlockWithCid(std::move(data), c);
  if (!b.ok()) return b.error();
  return blocks::BlockPtr(std::move(b).value());
}

Error blockstore::Put(const blocks::BlockPtr& block) {
  datastore::Key k = BlockKey(block->Cid());
  // The key is derived from the identifier, so a stored key is taken to mean the same block and
  // its bytes are not compared.
  if (Stored(k)) return Error();
  return datastore_->Put(k, datastore::Value(block->RawData()));
}

Error blockstore::PutMany(const std::vector<blocks::BlockPtr>& blocks) {
  auto batch = datastore_->Batch();
  if (!batch.ok()) return batch.error();
  for (const auto& b : blocks) {
    datastore::Key k = BlockKey(b->Cid());
    // With three blocks of which one is stored, two go into the batch.
    if (Stored(k)) continue;
    // Returning here leaves the batch without a Commit.
    if (Error err = (*batch)->Put(k, datastore::Value(b->RawData()))) return err;
  }
  return (*batch)->Commit();
}

// Identifiers the all-keys task collects before it hands them over.
constexpr size_t kAllKeysBatch = 64;
// The queue has run nearly empty when it holds this many identifiers or
// fewer (but not none: see AllKeysTask).
constexpr size_t kAllKeysLowWater = 16;

// Sends values[0, n) into out in order unless done fires first; returns how
// many were queued. A batch costs the consumer and this task about one
// wake-up, not one per identifier.
size_t SendBatch(CidChan& out, cid::Cid* values, size_t n, const chan::Signal& done) {
  return chan::SendManyOr(out, values, n, done);
}

// The all-keys task: decodes the listing's keys into identifiers on its own
// thread, reading the listing with Take (so the stages below it run here
// too), and hands them to out in batches until the listing ends, an error
// result comes or ctx is done.
//
// A batch is handed over when it is full, at the end, and when the consumer
// has nearly caught up (the queue holds a few identifiers), so that it does
// not run dry while the batch fills. An empty queue does not count: its
// consumer may be asleep, and waking it for every identifier is the cost the
// batch is there to save; it is woken once the batch is full.
void AllKeysTask(const chan::ContextPtr& ctx, const query::ResultsPtr& results,
                 const std::shared_ptr<CidChan>& out) {
  const chan::Signal& done = ctx->Done();
  std::vector<cid::Cid> batch;
  batch.reserve(kAllKeysBatch);
  bool stopped = false;
  query::Result r;
  while (results->Take(&r, &done) == query::TakeStatus::kResult) {
    if (r.Error) {
      VLOG_DEBUG(*logger, "blockstore.AllKeysChan got err:", r.Error);
      break;
    }
    // Keys listed by this system's stores are in normal form already: their
    // text is decoded as it stands.
    auto bin = datastore::IsNormalForm(r.Key) ? dshelp::BinaryFromKeyText(r.Key)
                                              : dshelp::BinaryFromDsKey(datastore::NewKey(r.Key));
    if (!bin.ok()) {
      VLOG_WARNING(*logger, "error parsing key from DsKey: ", bin.error());
      continue;
    }
    auto c = cid::CastOwned(std::move(bin).value());
    if (!c.ok()) {
      VLOG_WARNING(*logger, "error parsing cid from decoded DsKey: ", c.error());
      continue;
    }
    VLOG_DEBUG(*logger, "blockstore: query got key", *c);
    batch.push_back(std::move(*c));
    const size_t queued = out->size();
    if (batch.size() == kAllKeysBatch || (queued > 0 && queued <= kAllKeysLowWater)) {
      const size_t n = batch.size();
      stopped = SendBatch(*out, batch.data(), n, done) < n;
      batch.clear();
      if (stopped) break;
    }
  }
  // A done context drops what is not queued yet.
  if (!stopped && !batch.empty()) SendBatch(*out, batch.data(), batch.size(), done);
  // Stop the producers first, then end the consumer's stream.
  results->Close();
  out->Close();
}

Result<std::shared_ptr<CidChan>> blockstore::AllKeysChan(chan::ContextPtr ctx) {
  query::Query q;
  q.Prefix = BlockPrefix().String();
  // The task uses only each result's key, so values need not be loaded.
  q.KeysOnly = true;
  auto results = datastore_->Query(std::move(q));
  if (!results.ok()) return results.error();
  auto out = std::make_shared<CidChan>(kAllKeysQueueCapacity);
  // The task shares ownership of the results and the channel, which keeps both alive after this
  // call returns.
  chan::StartTask([ctx = std::move(ctx), results = std::move(results).value(), out]() {
    AllKeysTask(ctx, results, out);
  });
  return out;
}

}  // namespace

const datastore::Key& BlockPrefix() { return *block_prefix; }

BlockstorePtr NewBlockstore(std::shared_ptr<datastore::Batching> d) {
  std::shared_ptr<datastore::Batching> ns = dsnamespace::Wrap(std::move(d), BlockPrefix());
  return std::make_shared<blockstore>(std::move(ns));
}

void Init() {
  static InitOnce once;
  once.Run([] {
    blocks::Init();
    dshelp::Init();
    cid::Init();
    log::Init();
    query::Init();
    datastore::Init();
    metricsinterface::Init();
    logger = &log::Logger("blockstore");
    block_prefix = new datastore::Key(datastore::NewKey("blocks"));
    ErrNotFound();
    ValueTypeMismatch();
    ErrHashMismatch();
  });
}

}  // namespace vune::blockstore
