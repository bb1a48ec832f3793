#include "datastore/syncmount/syncmount.h"

#include <mutex>
#include <string_view>

#include "base/abort.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "datastore/keytransform/keytransform.h"

namespace vune::syncmount {

using datastore::Key;

VUNE_DEFINE_ERROR(ErrNoMount, "no datastore mounted for this key")

void Init() {
  static InitOnce once;
  once.Run([] {
    datastore::Init();
    ErrNoMount();
  });
}

namespace {

using MountTable = std::vector<Mount>;

// The first mount whose prefix covers key, and the key relative to it.
Datastore::Lookup FindMount(const MountTable& mounts, const Key& key) {
  const std::string& k = key.String();
  for (const Mount& m : mounts) {
    const std::string& p = m.Prefix.String();
    if (k == p || (k.size() > p.size() && k.compare(0, p.size(), p) == 0)) {
      return Datastore::Lookup{&m, datastore::NewKey(std::string_view(k).substr(p.size()))};
    }
  }
  return Datastore::Lookup{nullptr, key};
}

// Records writes into one batch per mount, made on the mount's first write.
// It holds the mount table itself rather than the mount store, so a store
// that no shared_ptr holds still hands out batches.
class MountBatch final : public datastore::Batch {
 public:
  explicit MountBatch(std::shared_ptr<const MountTable> mounts) : table_(std::move(mounts)) {}

  Error Put(const Key& key, datastore::Value value) override {
    auto b = lookupBatch(key);
    if (!b.ok()) return b.error();
    return b->batch->Put(b->rest, std::move(value));
  }
  Error Delete(const Key& key) override {
    auto b = lookupBatch(key);
    if (!b.ok()) return b.error();
    return b->batch->Delete(b->rest);
  }
  // Commits in prefix text order, not in write or mount order. The first error stops the loop:
  // batches before it stay committed, later ones are not tried.
  Error Commit() override {
    for (auto& [prefix, b] : mounts_) {
      if (Error err = b->Commit()) return err;
    }
    return Error();
  }

 private:
  struct Found {
    std::shared_ptr<datastore::Batch> batch;
    Key rest;
  };
  Result<Found> lookupBatch(const Key& key) {
    std::lock_guard<std::mutex> l(lk_);
    Datastore::Lookup m = FindMount(*table_, key);
    // No store covers the key, so none can batch it.
    if (m.mount == nullptr) return datastore::ErrBatchUnsupported();
    const std::string& prefix = m.mount->Prefix.String();
    auto it = mounts_.find(prefix);
    if (it == mounts_.end()) {
      auto* batching = dynamic_cast<datastore::Batching*>(m.mount->Datastore.get());
      if (batching == nullptr) return datastore::ErrBatchUnsupported();
      auto b = batching->Batch();
      if (!b.ok()) return b.error();
      it = mounts_.emplace(prefix, std::move(*b)).first;
    }
    return Found{it->second, std::move(m.rest)};
  }

  std::map<std::string, std::shared_ptr<datastore::Batch>> mounts_;
  std::mutex lk_;
  const std::shared_ptr<const MountTable> table_;
};

}  // namespace

Datastore::Lookup Datastore::lookup(const Key& key) const { return FindMount(*mounts_, key); }

Error Datastore::Put(const Key& key, datastore::Value value) {
  Lookup m = lookup(key);
  if (m.mount == nullptr) return ErrNoMount();
  return m.mount->Datastore->Put(m.rest, std::move(value));
}

Result<datastore::Value> Datastore::Get(const Key& key) {
  Lookup m = lookup(key);
  if (m.mount == nullptr) return datastore::ErrNotFound();
  return m.mount->Datastore->Get(m.rest);
}

Result<bool> Datastore::Has(const Key& key) {
  Lookup m = lookup(key);
  if (m.mount == nullptr) return false;
  return m.mount->Datastore->Has(m.rest);
}

Error Datastore::Delete(const Key& key) {
  Lookup m = lookup(key);
  if (m.mount == nullptr) return datastore::ErrNotFound();
  return m.mount->Datastore->Delete(m.rest);
}

namespace {

// Sets *key to the text of prefix.Child(NewKey(*key)), the listed key under
// its mount point. A key in normal form needs no cleaning: the child of "/"
// is the key itself, the child "/" is the prefix, and any other child is the
// prefix's text followed by the key's.
void PutPrefixBack(const Key& prefix, std::string* key) {
  const std::string& p = prefix.String();
  if (!datastore::IsNormalForm(*key)) {
    *key = prefix.Child(datastore::NewKey(*key)).String();
  } else if (p == "/") {
    // unchanged
  } else if (*key == "/") {
    *key = p;
  } else {
    key->insert(0, p);
  }
}

}  // namespace

Result<query::ResultsPtr> Datastore::Query(query::Query q) {
  if (!q.Filters.empty() || !q.Orders.empty() || q.Limit > 0 || q.Offset > 0) {
    return Error::New("mount only supports listing all prefixed keys in random order");
  }
  Lookup m = lookup(datastore::NewKey(q.Prefix));
  if (m.mount == nullptr) return Error::New("mount only supports listing a mount point");
  query::Query q2 = q;
  q2.Prefix = m.rest.String();
  // The mounted store's listing, its keys made whole again: what a
  // key-transform wrapper whose inversion is prefix.Child does, with the
  // prefix put in front of a key already in normal form in place.
  auto r = m.mount->Datastore->Query(std::move(q2));
  if (!r.ok()) return r.error();
  Key prefix = m.mount->Prefix;
  auto listing = keytransform::ForwardResults(std::move(*r), [prefix](query::Result& res) {
    PutPrefixBack(prefix, &res.Key);
    return true;
  });
  return query::ResultsReplaceQuery(listing, std::move(q));
}

Error Datastore::Close() {
  for (const Mount& m : *mounts_) {
    if (auto* c = dynamic_cast<datastore::Closer*>(m.Datastore.get())) {
      if (Error err = c->Close()) return err;
    }
  }
  return Error();
}

Result<std::shared_ptr<datastore::Batch>> Datastore::Batch() {
  return std::shared_ptr<datastore::Batch>(std::make_shared<MountBatch>(mounts_));
}

std::shared_ptr<Datastore> New(std::vector<Mount> mounts) {
  return std::make_shared<Datastore>(std::move(mounts));
}

}  // namespace vune::syncmount
