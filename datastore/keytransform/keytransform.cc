/*
 * Passes each key operation to a child store under a converted key and gives listed keys back
 * inverted. Query hands the child's stream to ForwardResults with a mapping that inverts keys in
 * place. That stream has two read paths: Take pulls from the source and maps on the caller's
 * thread, while the first Next() starts a task that does the same work and feeds a queue. Once
 * that task has started, Take reads the queue too, so the source keeps a single consumer.
 */
#include "datastore/keytransform/keytransform.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/abort.h"
#include "chan/task.h"

namespace vune::keytransform {

namespace {

using datastore::Key;

class Ktds final : public Datastore {
 public:
  Ktds(std::shared_ptr<datastore::Datastore> child, std::shared_ptr<const KeyTransform> t)
      : child_(std::move(child)), t_(std::move(t)) {}

  std::vector<std::shared_ptr<datastore::Datastore>> Children() const override { return {child_}; }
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
    // The mapping holds its own reference to the transform instead of using this, because the
    // returned stream may outlive the wrapper.
    std::shared_ptr<const KeyTransform> t = t_;
    return ForwardResults(std::move(*child_results), [t](query::Result& r) {
      // With a transform that adds "/x", a listed "/x/a" becomes "/a". Returning true keeps the
      // result, so this mapping drops nothing.
      r.Key = t->InvertKey(datastore::NewKey(r.Key)).String();
      return true;
    });
  }

  Error Close() override {
    if (auto* c = dynamic_cast<datastore::Closer*>(child_.get())) return c->Close();
    return Error();
  }

  Result<std::shared_ptr<datastore::Batch>> Batch() override {
    // b is borrowed from child_, which this wrapper keeps alive.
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

std::shared_ptr<Datastore> Wrap(std::shared_ptr<datastore::Datastore> child,
                                std::shared_ptr<const KeyTransform> t) {
  if (t == nullptr) vune::Abort("panic: t (KeyTransform) is nil");
  if (child == nullptr) vune::Abort("panic: child (ds.Datastore) is nil");
  return std::make_shared<Ktds>(std::move(child), std::move(t));
}

namespace {

using Mapping = std::function<bool(query::Result&)>;

// The forwarding task: passes src's results, mapped, over ch; then closes src
// and, after it, ch.
void Forward(query::Results& src, const Mapping& map, query::ResultChan& ch) {
  query::Result r;
  while (src.Take(&r, nullptr) == query::TakeStatus::kResult) {
    // An error result skips the mapping and is still sent. A false from map drops the entry: under
    // a "/blocks" namespace, "/local/pins" ends here and the next result is taken.
    if (!r.Error && !map(r)) continue;
    ch.Send(std::move(r));
  }
  // The source closes before the queue, so a reader that sees the queue end finds the shared
  // process already closed.
  src.Close();
  ch.Close();
}

// A wrapper's stream derived from src: Take maps src's results on the
// calling thread; the first Next() starts the forwarding task instead.
class ForwardedResults final : public query::Results {
 public:
  ForwardedResults(query::ResultsPtr src, Mapping map)
      : src_(std::move(src)),
        map_(std::make_shared<const Mapping>(std::move(map))),
        ch_(std::make_shared<query::ResultChan>(0)) {}

  // Leaves ch_ alone: the forwarding task closes it after its last Send.
  Error Close() override { return src_->Close(); }

  const query::ResultChanPtr& Next() const override {
    std::lock_guard<std::mutex> l(mu_);
    // The lock makes the test and the start one step, so two callers of Next() cannot start two
    // tasks on the same source.
    if (!forwarding_.load(std::memory_order_relaxed)) {
      // The task owns what it uses: the source stream, the mapping and the
      // queue.
      chan::StartTask([src = src_, map = map_, ch = ch_] { Forward(*src, *map, *ch); });
      forwarding_.store(true, std::memory_order_release);
    }
    return ch_;
  }

  query::TakeStatus Take(query::Result* out, const chan::Signal* stop) override {
    // From here on the task is the source's reader; taking from src_ as well would split the
    // results between the two.
    if (forwarding_.load(std::memory_order_acquire)) return query::TakeFromQueue(*ch_, out, stop);
    for (;;) {
      query::TakeStatus s = src_->Take(out, stop);
      if (s == query::TakeStatus::kEnd) {
        // As the forwarding task does: the end comes after the source stream
        // (and so the shared process) has closed.
        src_->Close();
        return s;
      }
      // The order of the tests matters: after kStopped, out holds no new result, and an error must
      // return before the mapping sees it. When map returns false the loop takes again,
      // overwriting out, so the caller never learns of the dropped entry.
      if (s == query::TakeStatus::kStopped || out->Error || (*map_)(*out)) return s;
    }
  }

  const process::ProcessPtr& Process() const override { return src_->Process(); }
  query::Query Query() const override { return src_->Query(); }
  Error Rest(std::vector<query::Entry>* entries) override {
    // Reads through this stream's own Take, so the entries are mapped; the first error result ends
    // the reading and is returned.
    return query::RestByTake(*this, entries);
  }

 private:
  const query::ResultsPtr src_;
  const std::shared_ptr<const Mapping> map_;
  const query::ResultChanPtr ch_;
  mutable std::mutex mu_;  // guards starting the forwarding task
  mutable std::atomic<bool> forwarding_{false};
};

}  // namespace

query::ResultsPtr ForwardResults(query::ResultsPtr src, std::function<bool(query::Result&)> map) {
  return std::make_shared<ForwardedResults>(std::move(src), std::move(map));
}

}  // namespace vune::keytransform
