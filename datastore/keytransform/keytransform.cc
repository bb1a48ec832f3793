/*
 * Wraps a child store so that callers see it under converted keys. Single-key calls convert the
 * key and go straight to the child, a batch converts keys as writes are recorded, and a listing
 * runs in the child while a separate thread inverts each key on its way out. Closing and batching
 * depend on what the child turns out to support at run time.
 */
#include "datastore/keytransform/keytransform.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vune::keytransform {

namespace {

using datastore::Key;

class Ktds final : public Datastore {
 public:
  Ktds(std::shared_ptr<datastore::Datastore> child, std::shared_ptr<const KeyTransform> t)
      : child_(std::move(child)), t_(std::move(t)) {}

  std::vector<std::shared_ptr<datastore::Datastore>> Children() const override {
    return {child_};
  }
  Key ConvertKey(const Key& k) const override { return t_->ConvertKey(k); }
  Key InvertKey(const Key& k) const override { return t_->InvertKey(k); }

  Error Put(const Key& key, datastore::Value value) override {
    return child_->Put(ConvertKey(key), std::move(value));
  }
  Result<datastore::Value> Get(const Key& key) override { return child_->Get(ConvertKey(key)); }
  Result<bool> Has(const Key& key) override { return child_->Has(ConvertKey(key)); }
  Error Delete(const Key& key) override { return child_->Delete(ConvertKey(key)); }

  Result<query::ResultsPtr> Query(query::Query q) override {
    auto child_results = child_->Query(std::move(q));
    if (!child_results.ok()) return child_results.error();
    // The mapping holds its own reference to the transform rather than to this wrapper, so a
    // listing can go on after the wrapper is gone.
    std::shared_ptr<const KeyTransform> t = t_;
    return ForwardResults(std::move(*child_results), [t](query::Result& r) {
      r.Key = t->InvertKey(datastore::NewKey(r.Key)).String();
      return true;
    });
  }

  Error Close() override {
    if (auto* c = dynamic_cast<datastore::Closer*>(child_.get())) return c->Close();
    return Error();
  }

  Result<std::shared_ptr<datastore::Batch>> Batch() override {
    // Support is looked up on each call; a child that is not Batching gives a null pointer here,
    // which becomes an error result.
    auto* b = dynamic_cast<datastore::Batching*>(child_.get());
    if (b == nullptr) return datastore::ErrBatchUnsupported();
    auto dst = b->Batch();
    if (!dst.ok()) return dst.error();
    std::shared_ptr<const KeyTransform> t = t_;
    return std::shared_ptr<datastore::Batch>(std::make_shared<TransformBatch>(
        std::move(*dst), [t](const Key& k) { return t->ConvertKey(k); }));
  }

 private:
  const std::shared_ptr<datastore::Datastore> child_;
  const std::shared_ptr<const KeyTransform> t_;
};

}  // namespace

void Abort(const char* message) {
  std::fprintf(stderr, "panic: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

std::shared_ptr<Datastore> Wrap(std::shared_ptr<datastore::Datastore> child,
                                std::shared_ptr<const KeyTransform> t) {
  // Ktds uses both pointers without testing them, so absent ones have to be stopped here.
  if (t == nullptr) Abort("t (KeyTransform) is nil");
  if (child == nullptr) Abort("child (ds.Datastore) is nil");
  return std::make_shared<Ktds>(std::move(child), std::move(t));
}

query::ResultsPtr ForwardResults(query::ResultsPtr src,
                                 std::function<bool(query::Result&)> map) {
  auto ch = std::make_shared<query::ResultChan>(0);
  // This must come before the thread is made, because src is moved into the thread's closure and
  // is empty afterwards.
  query::ResultsPtr derived = query::DerivedResults(src, ch);
  // The task owns what it uses: the source stream, the queue and the mapping.
  std::thread([src = std::move(src), ch, map = std::move(map)]() mutable {
    const query::ResultChanPtr& in = src->Next();
    while (std::optional<query::Result> r = in->Recv()) {
      // An error result skips the mapping, as its key need not be one that can be inverted.
      if (!r->Error && !map(*r)) continue;
      ch->Send(std::move(*r));
    }
    // The source is closed before the queue, so a reader that sees the queue end knows that the
    // close of the source has already returned.
    src->Close();
    ch->Close();
  }).detach();
  return derived;
}

}  // namespace vune::keytransform
