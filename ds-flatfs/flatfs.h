// The flat-file datastore.
//
// Every value lives in a file of its own under one directory, spread over
// prefix directories named after the first characters of each key: the key
// /NAME is stored in PATH/PREFIX/NAME.data, PREFIX being NAME's first
// prefix_len bytes, padded on the right with "_" when NAME is shorter
// (prefix length 5: /CIQAB7XYZ -> PATH/CIQAB/CIQAB7XYZ.data, /AB ->
// PATH/AB___/AB.data). A value file holds exactly the value's bytes.
//
// Every write goes to a temporary file "put-" + nine digits in the target's
// prefix directory, which is flushed to stable storage (when sync is set),
// closed and renamed over the target, so a reader sees either the earlier
// content of a key or the new one in full. Prefix directories are created on
// demand (permission bits 0777 before the umask); the store's own directory
// must exist and is never created. Value files keep the temporary file's
// permission bits 0600.
//
// Keys are refused with an error, before any file is touched, when their
// text holds a NUL byte or when the path built from it would leave the
// store's directory (a check of the text only: symbolic links on the way
// are followed as an open follows them).
//
// The store lists only all of its keys at once, keys only, in the byte order
// of a depth-first walk of its directory tree (prefix directory, then file
// name). A failed walk logs and ends the listing early; the stream never
// carries an error result.
//
// Ownership: stores are held by std::shared_ptr; batches and listings keep
// what they use alive. The record holds no open handle, cache or lock.
//
// Thread safety: every operation of Datastore may run on several threads at
// once; they meet only in the file system (concurrent writes of one key each
// use a temporary file of their own and the last rename wins). A batch is for
// one thread at a time.
#ifndef VUNE_DS_FLATFS_FLATFS_H_
#define VUNE_DS_FLATFS_FLATFS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "datastore/query/query.h"

namespace vune::flatfs {

// "bad prefix length": New with a prefix length outside 0..16.
const Error& ErrBadPrefixLen();

class Datastore final : public datastore::Batching,
                        public datastore::Closer,
                        public std::enable_shared_from_this<Datastore> {
 public:
  // The wait between two write attempts of Put. Tests pass one that returns
  // at once; the default sleeps.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // The store at path (which should exist; it is not created) with the given
  // prefix length and flushing of every written file when sync is true.
  // Touches no file. Fails with ErrBadPrefixLen() when prefix_len is below 0
  // or above 16. sleep replaces the real wait (nullptr: sleep). Init() must
  // have run.
  static Result<std::shared_ptr<Datastore>> New(std::string path, int prefix_len, bool sync,
                                                Sleeper sleep = nullptr);

  Datastore(const Datastore&) = delete;
  Datastore& operator=(const Datastore&) = delete;

  // Stores value under key. value must be a byte string, else
  // datastore::ErrInvalidType() and no file is touched. Creates the prefix
  // directory when missing (a missing store directory gives that mkdir's
  // error, not retried). When a step fails because the process or system is
  // out of file descriptors, logs "too many open files, retrying in %dms" at
  // ERROR, waits 100, 200, 300, 400, then 500 ms and tries again: six
  // attempts in all, the sixth error returned. Any other failure is returned
  // at once. No temporary file remains after a failure.
  Error Put(const datastore::Key& key, datastore::Value value) override;

  // The whole content of the key's file as a byte string (empty file: empty
  // string); a value below 64 KiB is read with one open, one read and one
  // close. datastore::ErrNotFound() when the file does not exist; any other
  // failure is the system's error, unchanged.
  Result<datastore::Value> Get(const datastore::Key& key) override;

  // Whether the key's file exists (links followed; an entry of any kind
  // counts). Absent: false, no error. Any other failure: the error.
  Result<bool> Has(const datastore::Key& key) override;

  // Removes the key's file. datastore::ErrNotFound() when it does not exist;
  // any other failure is the system's error. Prefix directories stay.
  Error Delete(const datastore::Key& key) override;

  // Lists every key: accepted only when q's Prefix is empty or "/", it has no
  // filters and no orders, Limit <= 0, Offset <= 0 and KeysOnly is true;
  // otherwise fails with a new error "flatfs only supports listing all keys
  // in random order" and starts nothing.
  //
  // The stream is made by query::ResultsFromSource from the walk of the
  // store's directory (internal::WalkIterator), and its query is q. Nothing
  // is walked before the stream is read: Take walks on the reader's thread
  // up to the next key; the first Next() starts the stream's pump task,
  // which walks ahead into the output queue of 128 results. Each regular
  // file NAME.data (hidden entries skipped,
  // directories of every name entered, links below the store's directory not
  // followed, the directory itself entered through a link) yields the key
  // /NAME without value. An entry that vanished, or a missing store
  // directory, is skipped silently; a file that does not end in ".data" logs
  // the WARNING "failed to decode entry in flatfs" and is skipped; any other
  // error logs the ERROR "Walk func in Query got error: <error>", then the
  // WARNING "walk failed: <error>", and ends the listing early. Closing the
  // stream stops the walk at its next step; nothing is logged for that.
  Result<query::ResultsPtr> Query(query::Query q) override;

  // A new, empty batch writing to this store; never an error.
  //
  // The batch's Put records the last value per key (its type is checked at
  // Commit) and Delete records a key; both return no error. Commit writes
  // every put (temporary files all written first, then all flushed when sync
  // is set and closed, then all renamed into place; n puts hold n files open
  // at once and are not retried on descriptor exhaustion), then deletes every
  // recorded key. A failed put step returns its error at once: temporary
  // files not yet in place are removed, those already renamed stay, no delete
  // is applied. A value that is not a byte string fails with
  // datastore::ErrInvalidType() before any file is touched. The first failed
  // delete (ErrNotFound() included) is returned and the others are not
  // applied. Commit keeps the recorded writes, so a second Commit repeats
  // them; a key both put and deleted ends up absent.
  Result<std::shared_ptr<datastore::Batch>> Batch() override;

  // Does nothing; always no error. The store stays usable.
  Error Close() override;

  const std::string& path() const { return path_; }
  int prefix_len() const { return prefix_len_; }
  bool sync() const { return sync_; }

 private:
  friend class FlatfsBatch;
  Datastore(std::string path, int prefix_len, bool sync, Sleeper sleep);

  // Writes every value of puts (see Batch()).
  Error PutMany(const std::vector<std::pair<const datastore::Key*, const datastore::Value*>>& puts);

  const std::string path_;
  const int prefix_len_;
  const bool sync_;
  const Sleeper sleep_;
};

// The package's start-up: the logger "flatfs" and ErrBadPrefixLen(), in that
// order, after the start-up of the packages it uses. Idempotent; meant for
// the start-up sequence, before any other thread runs.
void Init();

}  // namespace vune::flatfs

#endif  // VUNE_DS_FLATFS_FLATFS_H_
