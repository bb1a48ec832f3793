// The mount store: several datastores under one key space.
//
// Each store is mounted at a prefix key; an operation on a key goes to the
// first mount (in the order given to New) whose prefix covers the key — the
// prefix text equals the key text, or the key text is longer and begins with
// it (a text-prefix test: a mount at /blocks also takes /blocksX) — with the
// prefix taken off the key (/blocks/ABC reaches the /blocks mount as /ABC, the
// key /blocks itself as "/").
//
// A listing covers only the mount its prefix selects, and only listings of
// all keys in store order are accepted (no filters, orders, limit or offset).
// Its keys come back whole, through a key-transform wrapper that puts the
// mount prefix back in front of each key; the stream reports the caller's
// query.
//
// Ownership: the mount store holds the mount table, and with it shared
// ownership of the mounted stores; a batch shares the table, so it keeps
// working after the mount store it came from is gone.
//
// Thread safety: the mount table is fixed at construction and only read
// afterwards, so its lookup takes no lock and any number of threads look keys
// up at once; operations on different keys run at the same time in the
// mounted stores, which must bear that. A batch is for one thread at a time;
// its mutex guards its map of mount batches while a key's mount batch is
// found or made.
#ifndef VUNE_DATASTORE_SYNCMOUNT_SYNCMOUNT_H_
#define VUNE_DATASTORE_SYNCMOUNT_SYNCMOUNT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datastore/datastore.h"

namespace vune::syncmount {

// "no datastore mounted for this key": Put of a key no mount covers.
const Error& ErrNoMount();

struct Mount {
  datastore::Key Prefix;
  std::shared_ptr<datastore::Datastore> Datastore;
};

class Datastore final : public datastore::Batching, public datastore::Closer {
 public:
  // The same store as New(mounts); it may live anywhere (held by a
  // shared_ptr or not).
  explicit Datastore(std::vector<Mount> mounts)
      : mounts_(std::make_shared<const std::vector<Mount>>(std::move(mounts))) {}

  // Put of a key no mount covers fails with ErrNoMount(); Get and Delete of
  // one with datastore::ErrNotFound(); Has of one gives false.
  Error Put(const datastore::Key& key, datastore::Value value) override;
  Result<datastore::Value> Get(const datastore::Key& key) override;
  Result<bool> Has(const datastore::Key& key) override;
  Error Delete(const datastore::Key& key) override;
  // Fails with "mount only supports listing all prefixed keys in random
  // order" for a query with a filter, an order, a positive Limit or Offset,
  // and with "mount only supports listing a mount point" when no mount covers
  // the prefix; the mounted store's refusal is returned unchanged.
  Result<query::ResultsPtr> Query(query::Query q) override;
  // Closes the mounted stores that are Closers, in mount order; the first
  // error is returned at once and later mounts stay open.
  Error Close() override;
  // A new, empty batch sharing the mount table (see Ownership above); never
  // fails.
  Result<std::shared_ptr<datastore::Batch>> Batch() override;

  struct Lookup {
    // The covering entry of the mount table, null when no mount covers the
    // key. The table never changes after construction, so the entry lives as
    // long as the mount store: callers use its store and prefix without
    // copies.
    const Mount* mount;
    datastore::Key rest;
  };
  // The mount covering key and the key relative to its prefix; no mount and
  // the key unchanged when none covers it. Takes no lock: it only reads the
  // fixed mount table. Safe from any thread.
  Lookup lookup(const datastore::Key& key) const;

 private:
  // Never changes after construction; shared with the batches.
  const std::shared_ptr<const std::vector<Mount>> mounts_;
};

// A mount store over a copy of mounts (their order decides; overlapping
// prefixes are not refused).
std::shared_ptr<Datastore> New(std::vector<Mount> mounts);

// Makes the package's values; runs once at start-up (idempotent).
void Init();

}  // namespace vune::syncmount

#endif  // VUNE_DATASTORE_SYNCMOUNT_SYNCMOUNT_H_
