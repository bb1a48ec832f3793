// The namespace wrapper: shows the keys of a child store that lie under a
// prefix key, with the prefix taken off.
//
// Put, Get, Has and Delete of a key k reach the child as the prefix's Child
// of k (prefix "/blocks": /ABC becomes /blocks/ABC). A listing passes the
// query to the child unchanged (its Prefix is read in the child's key space;
// the prefix is not added), and its stream (derived from the child's by
// keytransform::ForwardResults) keeps only the results whose key has the
// prefix as an ancestor (a text-prefix test: "/blocks" is an ancestor of
// /blocksX/1 too), with the prefix taken off; error results pass through
// unchanged.
//
// Thread safety: as the key-transform wrapper.
#ifndef VUNE_DATASTORE_NAMESPACE_NAMESPACE_H_
#define VUNE_DATASTORE_NAMESPACE_NAMESPACE_H_

#include <memory>

#include "datastore/datastore.h"
#include "datastore/keytransform/keytransform.h"

namespace vune::dsnamespace {

// The transform that puts prefix in front of a key (Convert) and takes it off
// again (Invert). Invert of a key the prefix is not an ancestor of aborts with
// "expected prefix not found".
std::shared_ptr<const keytransform::KeyTransform> PrefixTransform(datastore::Key prefix);

// The namespace wrapper over a child. Its Batch records into the child's
// batch with the prefix in front of every key (ErrBatchUnsupported() when the
// child is not Batching); its Close closes the child when it is a Closer.
class Datastore final : public keytransform::Datastore {
 public:
  Datastore(datastore::Key prefix, std::shared_ptr<datastore::Datastore> raw);

  std::vector<std::shared_ptr<datastore::Datastore>> Children() const override {
    return wrapped_->Children();
  }
  datastore::Key ConvertKey(const datastore::Key& k) const override {
    return wrapped_->ConvertKey(k);
  }
  datastore::Key InvertKey(const datastore::Key& k) const override {
    return wrapped_->InvertKey(k);
  }
  Error Put(const datastore::Key& key, datastore::Value value) override {
    return wrapped_->Put(key, std::move(value));
  }
  Result<datastore::Value> Get(const datastore::Key& key) override { return wrapped_->Get(key); }
  Result<bool> Has(const datastore::Key& key) override { return wrapped_->Has(key); }
  Error Delete(const datastore::Key& key) override { return wrapped_->Delete(key); }
  Error Close() override { return wrapped_->Close(); }
  Result<std::shared_ptr<datastore::Batch>> Batch() override { return wrapped_->Batch(); }

  Result<query::ResultsPtr> Query(query::Query q) override;

 private:
  const datastore::Key prefix_;
  const std::shared_ptr<datastore::Datastore> raw_;
  const std::shared_ptr<keytransform::Datastore> wrapped_;
};

// Wraps child under prefix. An absent child aborts with
// "child (ds.Datastore) is nil".
std::shared_ptr<Datastore> Wrap(std::shared_ptr<datastore::Datastore> child, datastore::Key prefix);

}  // namespace vune::dsnamespace

#endif  // VUNE_DATASTORE_NAMESPACE_NAMESPACE_H_
