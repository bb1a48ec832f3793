#include "datastore/namespace/namespace.h"

#include <string_view>

#include "base/abort.h"

namespace vune::dsnamespace {

using datastore::Key;

std::shared_ptr<const keytransform::KeyTransform> PrefixTransform(Key prefix) {
  return std::make_shared<keytransform::Pair>(
      [prefix](const Key& k) { return prefix.Child(k); },
      [prefix](const Key& k) {
        if (!prefix.IsAncestorOf(k)) vune::Abort("panic: expected prefix not found");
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
    const std::string& p = prefix.String();
    if (datastore::IsNormalForm(r.Key)) {
      // The key is its own NewKey (every key a store of this system lists
      // is): test and strip its text in place.
      if (r.Key.size() == p.size() || !r.Key.starts_with(p)) return false;
      // What follows the prefix is whole elements when it begins with "/"
      // (its own normal form then); otherwise it is normalised as a key.
      if (r.Key[p.size()] == '/') {
        r.Key.erase(0, p.size());
      } else {
        r.Key = datastore::NewKey(std::string_view(r.Key).substr(p.size())).String();
      }
      return true;
    }
    // A store written by another program may list anything: normalise
    // before the ancestry test.
    Key k = datastore::NewKey(r.Key);
    if (!prefix.IsAncestorOf(k)) return false;
    r.Key = datastore::NewKey(std::string_view(k.String()).substr(p.size())).String();
    return true;
  });
}

std::shared_ptr<Datastore> Wrap(std::shared_ptr<datastore::Datastore> child, Key prefix) {
  if (child == nullptr) vune::Abort("panic: child (ds.Datastore) is nil");
  return std::make_shared<Datastore>(std::move(prefix), std::move(child));
}

}  // namespace vune::dsnamespace
