/*
 * Shows the part of a child store under a prefix key. Single-key calls and batches go through a
 * key-transform wrapper, but Query goes to the raw child and filters for itself, since the
 * transform's inverse would abort on a key outside the prefix.
 */
#include "datastore/namespace/namespace.h"

#include <string_view>

namespace vune::dsnamespace {

using datastore::Key;

std::shared_ptr<const keytransform::KeyTransform> PrefixTransform(Key prefix) {
  return std::make_shared<keytransform::Pair>(
      [prefix](const Key& k) { return prefix.Child(k); },
      [prefix](const Key& k) {
        if (!prefix.IsAncestorOf(k)) keytransform::Abort("expected prefix not found");
        // The ancestor test ensures that k is longer than the prefix. With prefix "/" the cut
        // turns "/a/b" into "a/b", and NewKey puts the leading slash back.
        return datastore::NewKey(std::string_view(k.String()).substr(prefix.String().size()));
      });
}

Datastore::Datastore(Key prefix, std::shared_ptr<datastore::Datastore> raw)
    : prefix_(prefix), raw_(raw), wrapped_(keytransform::Wrap(raw, PrefixTransform(prefix))) {}

Result<query::ResultsPtr> Datastore::Query(query::Query q) {
  auto raw_results = raw_->Query(std::move(q));
  if (!raw_results.ok()) return raw_results.error();
  Key prefix = prefix_;
  return keytransform::ForwardResults(std::move(*raw_results), [prefix](query::Result& r) {
    // Keys from a store are in normal form already, but a store written by
    // another program may list anything: normalise before the ancestry test.
    Key k = datastore::NewKey(r.Key);
    // Returning false drops the result and the listing goes on.
    if (!prefix.IsAncestorOf(k)) return false;
    r.Key = datastore::NewKey(std::string_view(k.String()).substr(prefix.String().size())).String();
    return true;
  });
}

std::shared_ptr<Datastore> Wrap(std::shared_ptr<datastore::Datastore> child, Key prefix) {
  if (child == nullptr) keytransform::Abort("child (ds.Datastore) is nil");
  return std::make_shared<Datastore>(std::move(prefix), std::move(child));
}

}  // namespace vune::dsnamespace
