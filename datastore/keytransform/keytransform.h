// The key-transform wrapper: shows a child store under other keys.
//
// Every key is converted on its way into the child (ConvertKey), and every
// key that a listing of the child yields is inverted (InvertKey). Values,
// errors and queries pass through unchanged: the query's Prefix is not
// converted, so it is read in the child's key space.
//
// A listing is a stream derived from the child's (see ForwardResults): read
// with Take, it inverts each key on the reader's thread; read through Next(),
// it adds one forwarding task that passes the child's results on over an
// unbuffered hand-off. The task reads the child stream to its end (it does
// not stop on the stream process's Closing signal, which also fires at the
// normal end of a listing), then closes the child stream, then its own queue.
//
// Thread safety: the wrapper holds no mutable state; every operation may be
// called from any number of threads at once. A batch is for one thread.
#ifndef VUNE_DATASTORE_KEYTRANSFORM_KEYTRANSFORM_H_
#define VUNE_DATASTORE_KEYTRANSFORM_KEYTRANSFORM_H_

#include <functional>
#include <memory>
#include <vector>

#include "datastore/datastore.h"

namespace vune::keytransform {

using KeyMapping = std::function<datastore::Key(const datastore::Key&)>;

// Converts keys into the child's key space and back.
class KeyTransform {
 public:
  virtual ~KeyTransform() = default;
  virtual datastore::Key ConvertKey(const datastore::Key& k) const = 0;
  virtual datastore::Key InvertKey(const datastore::Key& k) const = 0;
};

// A transform made of two mappings.
class Pair : public KeyTransform {
 public:
  Pair(KeyMapping convert, KeyMapping invert)
      : Convert(std::move(convert)), Invert(std::move(invert)) {}
  datastore::Key ConvertKey(const datastore::Key& k) const override { return Convert(k); }
  datastore::Key InvertKey(const datastore::Key& k) const override { return Invert(k); }

  KeyMapping Convert;
  KeyMapping Invert;
};

// A key-transform wrapper seen from outside. It is Batching (Batch fails with
// ErrBatchUnsupported() when the child is not) and a Closer (Close closes the
// child when the child is a Closer, else does nothing).
class Datastore : public datastore::Batching, public datastore::Closer {
 public:
  // A list holding the child alone.
  virtual std::vector<std::shared_ptr<datastore::Datastore>> Children() const = 0;
  virtual datastore::Key ConvertKey(const datastore::Key& k) const = 0;
  virtual datastore::Key InvertKey(const datastore::Key& k) const = 0;
};

// Wraps child with t. An absent t aborts with "t (KeyTransform) is nil"
// (tested first); an absent child aborts with "child (ds.Datastore) is nil".
std::shared_ptr<Datastore> Wrap(std::shared_ptr<datastore::Datastore> child,
                                std::shared_ptr<const KeyTransform> t);

// A batch that records into dst with every key mapped by f.
class TransformBatch : public datastore::Batch {
 public:
  TransformBatch(std::shared_ptr<datastore::Batch> dst, KeyMapping f)
      : dst_(std::move(dst)), f_(std::move(f)) {}
  Error Commit() override { return dst_->Commit(); }
  Error Delete(const datastore::Key& key) override { return dst_->Delete(f_(key)); }
  Error Put(const datastore::Key& key, datastore::Value value) override {
    return dst_->Put(f_(key), std::move(value));
  }

 private:
  std::shared_ptr<datastore::Batch> dst_;
  KeyMapping f_;
};

// The stream derived from src by map, shared by the key-transform and
// namespace wrappers: error results pass on unchanged, and each entry is
// handed to map, which may rewrite its key and returns false to drop it. It
// has src's query and process; Close closes src. Take takes from src with
// Take (waiting for stop there) and maps on the calling thread, skipping
// what map drops; at src's end it closes src, then reports the end. The
// first call of Next() instead starts a forwarding task that reads src with
// Take, passes the results on over a new unbuffered hand-off queue (which
// Next() returns), and on its way out closes src, then the queue; Take then
// takes from that queue. map is called on one thread at a time. Starts
// nothing itself.
query::ResultsPtr ForwardResults(query::ResultsPtr src, std::function<bool(query::Result&)> map);

}  // namespace vune::keytransform

#endif  // VUNE_DATASTORE_KEYTRANSFORM_KEYTRANSFORM_H_
