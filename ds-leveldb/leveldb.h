// The LevelDB-backed datastore.
//
// Adapts one LevelDB database to the Datastore and Batching interfaces. Each
// key is stored under the bytes of its key text (the key "/local/pins" under
// the 11 bytes "/local/pins") and each value as the byte string given. LevelDB
// keeps keys in ascending byte order, and every listing without orders follows
// that order.
//
// This is the one store that answers general queries: the prefix (a byte
// prefix: "/local" also covers "/localX"), the offset and the limit are
// applied while the listing task walks the database; the query's filters and
// then its orders are applied afterwards by query::NaiveFilter and
// query::NaiveOrder. So offset and limit count the entries the walk produces,
// not those that pass the filters.
//
// Every read and write uses LevelDB's default read and write options. Errors
// that LevelDB reports are passed on with LevelDB's own text; a missing key is
// datastore::ErrNotFound().
//
// Closing: after Close every operation of the store and of its batches
// returns ErrClosed() without touching the database. A listing that is still
// running when the store is closed ends at its next step with one ErrClosed()
// result. The database itself is closed when its last user lets go: at once
// inside Close when no listing is running, otherwise when the last running
// listing releases its iterator. Close never waits for a listing, so a
// consumer that holds an unread stream cannot block it.
//
// Thread safety: the store may be used from any number of threads at once;
// LevelDB serialises its own writes and allows reads, writes and iterators
// side by side. A Batch is for one thread at a time.
#ifndef VUNE_DS_LEVELDB_LEVELDB_H_
#define VUNE_DS_LEVELDB_LEVELDB_H_

#include <leveldb/options.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "datastore/query/query.h"

namespace vune::dsleveldb {

// LevelDB's open options, passed through field for field (see NewDatastore
// for the one field the store always sets). Pointers held in the record (env,
// cache, comparator, filter policy, info log) stay the caller's and must
// outlive the store.
using Options = leveldb::Options;

// "leveldb: closed": any operation of a store, or of one of its batches, after
// the store's Close.
const Error& ErrClosed();

class Datastore final : public datastore::Batching, public datastore::Closer {
 public:
  Datastore(const Datastore&) = delete;
  Datastore& operator=(const Datastore&) = delete;
  // Closes the store if Close was not called.
  ~Datastore() override;

  // Stores value under key, replacing an earlier value. A value that is not
  // a byte string fails with datastore::ErrInvalidType() and writes nothing.
  Error Put(const datastore::Key& key, datastore::Value value) override;

  // The bytes stored under key; datastore::ErrNotFound() when it is absent.
  Result<datastore::Value> Get(const datastore::Key& key) override;

  // Whether key is stored; false and no error when it is absent.
  Result<bool> Has(const datastore::Key& key) override;

  // Removes key; datastore::ErrNotFound() when it is absent (tested first).
  Error Delete(const datastore::Key& key) override;

  // Starts the listing task for q and returns its stream (after q's filters
  // and orders) at once; never fails. The stream ends after every entry, or
  // after the error result that LevelDB's iterator met; closing it early ends
  // the task at its next offer. Listed values are fresh copies; a keys-only
  // listing carries no values.
  Result<query::ResultsPtr> Query(query::Query q) override;

  // A new, empty batch of this store; never fails. The batch keeps the store's
  // database alive as long as it lives.
  Result<std::shared_ptr<datastore::Batch>> Batch() override;

  // Closes the store. A second Close returns ErrClosed().
  Error Close() override;

  struct State;  // shared with the store's batches and listing tasks

 private:
  friend Result<std::shared_ptr<Datastore>> NewDatastore(const std::string& path,
                                                          const Options* opts);
  explicit Datastore(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const std::shared_ptr<State> state_;
};

// Opens (or creates) the database in the directory path. opts is copied into
// a record of the store's own (null: LevelDB's defaults); the caller's record
// is not kept. Every field passes through as the caller gave it, compression
// included (LevelDB's default is Snappy: a caller that wants uncompressed
// tables passes leveldb::kNoCompression; tables compressed by any writer are
// always read), except create_if_missing, which the store sets, so a
// directory without a database gets a new, empty one; a directory that holds
// a manifest, table or log file but no CURRENT file is not taken for one
// without a database, and its open fails with LevelDB's error for the
// missing CURRENT file. With error_if_exists left at its default an existing
// database is opened. Missing parent directories of path are created. An error of LevelDB's open is returned
// with LevelDB's text, and an error making the parent directories as
// "mkdir <dir>: ..."; no store is made then.
Result<std::shared_ptr<Datastore>> NewDatastore(const std::string& path, const Options* opts);

// The package's start-up: makes ErrClosed() after the packages it uses
// (idempotent).
void Init();

}  // namespace vune::dsleveldb

#endif  // VUNE_DS_LEVELDB_LEVELDB_H_
