// The datastore interfaces.
//
// Datastore: a key/value store addressed by Key. Batching: a Datastore that
// can also make a write Batch. Closer: a store that can be closed; a wrapper
// that holds a child store closes it only when the child is also a Closer
// (test with dynamic_cast).
//
// Values are carried without being looked at; the flat-file and LevelDB
// stores accept only byte strings (a write of anything else fails with
// ErrInvalidType()) and return byte strings.
//
// Ownership: stores are held as std::shared_ptr<Datastore> (or Batching);
// wrappers hold their child store the same way. Results and batches keep
// what they need of their store alive.
//
// Thread safety: every store and wrapper may be used by several threads at
// once (a listing runs while its starter goes on calling Get, Has and Put on
// the same store). A Batch is for one thread at a time.
#ifndef VUNE_DATASTORE_DATASTORE_H_
#define VUNE_DATASTORE_DATASTORE_H_

#include <memory>

#include "base/error.h"
#include "base/result.h"
#include "datastore/key.h"
#include "datastore/query/query.h"
#include "datastore/query/value.h"

namespace vune::datastore {

using Value = query::Value;

// "datastore: key not found": Get or Delete of an absent key.
const Error& ErrNotFound();
// "datastore: invalid type error": a write of a value that is not a byte
// string, where the store accepts only byte strings.
const Error& ErrInvalidType();
// "this datastore does not support batching": Batch of a wrapper whose store
// beneath is not Batching.
const Error& ErrBatchUnsupported();

class Datastore {
 public:
  virtual ~Datastore() = default;

  // Removes key and its value; ErrNotFound() when key is absent.
  virtual Error Delete(const Key& key) = 0;
  // The value stored under key; ErrNotFound() when key is absent.
  virtual Result<Value> Get(const Key& key) = 0;
  // True when key is stored; false, and no error, when it is absent.
  virtual Result<bool> Has(const Key& key) = 0;
  // Stores value under key, replacing what was stored there.
  virtual Error Put(const Key& key, Value value) = 0;
  // Starts a listing and returns its stream at once; a store that cannot
  // answer q fails at once, with an error of its own, and starts nothing.
  virtual Result<query::ResultsPtr> Query(query::Query q) = 0;
};

// A write batch: records writes and applies them at Commit. What is checked
// when a write is recorded and when it is applied, and in which order, is up
// to each store.
class Batch {
 public:
  virtual ~Batch() = default;

  // Applies the recorded writes to the store that made the batch.
  virtual Error Commit() = 0;
  // Records the removal of key.
  virtual Error Delete(const Key& key) = 0;
  // Records the storing of value under key.
  virtual Error Put(const Key& key, Value value) = 0;
};

class Batching : public Datastore {
 public:
  // A new, empty batch of this store.
  virtual Result<std::shared_ptr<datastore::Batch>> Batch() = 0;
};

// A store that holds resources to release.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// Makes the package's values; runs once at start-up (idempotent).
void Init();

}  // namespace vune::datastore

#endif  // VUNE_DATASTORE_DATASTORE_H_
