// Queries and result streams.
//
// Every listing of a datastore is a result stream (Results). A stream owns a
// process of the lifecycle tree: its producer tasks run as children of that
// process, and the process's teardown closes the stream's output queue only
// after they have all stopped. So the output queue is never closed while a
// producer could still send into it, and a consumer can stop a listing early
// by closing the stream.
//
// Reading a stream: a stream is read either with Take, which hands over the
// next result on the calling thread, or through the queue Next() returns
// (usable in a chan::Select), not both. Take of a stream made from an
// on-demand source (ResultsFromSource) produces the result on the calling
// thread: no task and no queue stand between the store and its reader.
//
// Making a stream:
//   - A store that can produce its results one at a time, on whatever thread
//     asks, gives a Source to ResultsFromSource. Nothing runs until the
//     stream is read. The first call of Next() starts a pump task that
//     produces into the output queue, and a closer task that closes the
//     stream's process once the pump is done, as ResultsWithChan does.
//   - A store that fills a queue of its own (capacity of its choice) hands it
//     to ResultsWithChan, which starts a pump task that moves the results into
//     the stream's output queue, and a closer task that closes the stream's
//     process once the pump is done. The store closes its queue after its last
//     result, and stops sending once the stream's process is closing.
//   - A store may instead use NewResultBuilder directly: it starts its
//     producer with the builder Process's Go (sending into Output, watching the
//     worker's Closing while it waits), then runs the Process's
//     CloseAfterChildren in a thread of its own, and hands out Results().
//   - A wrapper derives a stream from another: ResultsReplaceQuery changes the
//     query reported; DerivedResults pairs the source's process with a new
//     queue that the wrapper's own forwarding task fills. The forwarding task
//     reads the source to its end, passes results on over the new queue, then
//     closes the source stream and, after that, the new queue. It does not stop
//     on the process's Closing signal (that also fires at the normal end of a
//     listing, while results may still be queued for it).
//
// Who closes what: the output queue of a stream is closed only by the teardown
// of its process; a derived queue only by its forwarding task, after that task
// has closed the shared process; a store's own queue only by the store's
// producer.
//
// Thread safety: Close, Next, Process and Query may be called from any
// thread. A stream has one reader: Take and Rest are called from one thread
// at a time, and a stream's queue should have one consumer.
#ifndef VUNE_DATASTORE_QUERY_QUERY_H_
#define VUNE_DATASTORE_QUERY_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "chan/chan.h"
#include "datastore/query/value.h"
#include "process/process.h"

namespace vune::query {

// A key and its value (absent in a keys-only listing).
struct Entry {
  std::string Key;  // the key's text, in normal form
  query::Value Value;
};

// An entry, or an error (with empty entry fields).
struct Result : Entry {
  vune::Error Error;

  Result() = default;
  Result(std::string key, query::Value value) : Entry{std::move(key), std::move(value)} {}
  explicit Result(query::Entry e) : Entry(std::move(e)) {}
  explicit Result(vune::Error err) : Error(std::move(err)) {}
};

using ResultChan = chan::Chan<Result>;
using ResultChanPtr = std::shared_ptr<ResultChan>;

// Keeps an entry when Keep returns true. Must be safe to call from any thread.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool Keep(const Entry& e) const = 0;
};

// Sorts a list of entries in place. Must be safe to call from any thread.
class Order {
 public:
  virtual ~Order() = default;
  virtual void Sort(std::vector<Entry>& entries) const = 0;
};

struct Query {
  std::string Prefix;  // only keys whose text begins with it; empty: all keys
  std::vector<std::shared_ptr<const query::Filter>> Filters;  // all must keep an entry
  std::vector<std::shared_ptr<const query::Order>> Orders;    // applied in list order
  int64_t Limit = 0;                                          // when > 0, at most this many entries
  int64_t Offset = 0;     // when > 0, skip this many entries first
  bool KeysOnly = false;  // deliver keys without values
};

// Capacity of a stream's output queue: 128 results for a keys-only query,
// 1 otherwise.
size_t OutputCapacity(const query::Query& q);

// What Take reports.
enum class TakeStatus {
  kResult,   // *out holds the next result
  kEnd,      // the stream has ended (and its process has closed, see Take)
  kStopped,  // the stop signal fired first; nothing was taken
};

// A store's listing, produced one result at a time on the thread that asks.
class Source {
 public:
  virtual ~Source() = default;

  // Produces the next result into *out (replacing what it held) and returns
  // true, or returns false when the listing is over. stop is the closing
  // signal of the stream's process: the source tests it at each step of its
  // work and, once it has fired, returns false without producing anything
  // more. After it has returned false it is not called again. Called from
  // one thread at a time (the stream's reader, or its pump task); it must not
  // call operations of its own stream.
  virtual bool Produce(Result* out, const chan::Signal& stop) = 0;
};

// The answer to a query.
class Results {
 public:
  virtual ~Results() = default;

  // Closes the stream's process (stopping its producers) and returns once it
  // has closed and the output queue is closed; returns the teardown's error,
  // which for a stream is always none. Results still queued stay readable.
  virtual vune::Error Close() = 0;

  // The receiving end of the stream's queue. For a stream made by
  // ResultsFromSource (or derived from one by a wrapper), the first call
  // starts the task that fills it.
  virtual const ResultChanPtr& Next() const = 0;

  // Takes the next result into *out, waiting also for stop (none when null;
  // stop is tested first). kResult: *out holds it. kStopped: stop fired
  // first and nothing was taken. kEnd: the stream has ended. A stream made
  // from a source produces the result on the calling thread and, when the
  // source is done (or the stream was closed), closes the stream's process
  // before it reports kEnd; a derived stream of a wrapper closes its source
  // stream before it reports kEnd; any other stream takes from its queue,
  // kEnd meaning the queue is closed and empty. Once Next() has been called,
  // Take takes from that queue.
  virtual TakeStatus Take(Result* out, const chan::Signal* stop) = 0;

  // The stream's process (shared with every stream derived from it).
  virtual const process::ProcessPtr& Process() const = 0;

  // A copy of the query answered.
  virtual query::Query Query() const = 0;

  // Takes every remaining result with Take. On the first result that carries
  // an error, returns that error at once, with *entries holding the entries
  // taken so far; nothing is closed. Otherwise, when the stream has ended,
  // waits until the stream's process has closed and returns no error.
  // *entries is replaced, never appended to.
  virtual vune::Error Rest(std::vector<Entry>* entries) = 0;
};

using ResultsPtr = std::shared_ptr<Results>;

// What a store needs to make a stream: the query, the stream's process and
// the sending side of its output queue.
struct ResultBuilder {
  query::Query Query;
  process::ProcessPtr Process;
  ResultChanPtr Output;

  // The stream: the builder's query, process and output queue.
  ResultsPtr Results() const;
};

// A builder for q: Output holds OutputCapacity(q) results; Process is a new
// process whose teardown closes Output.
ResultBuilder NewResultBuilder(query::Query q);

// The stream for a store that fills res and closes it after its last result.
// Starts the pump and the closer task; returns at once.
ResultsPtr ResultsWithChan(query::Query q, ResultChanPtr res);

// The stream of a source. Its process is made as NewResultBuilder makes it
// (the teardown closes an output queue of OutputCapacity(q) results); Take
// produces on the calling thread, and the first call of Next() starts the
// pump (which runs source's Produce as the Go task of the process, sending
// each result into the output queue, and stops when the worker is closing)
// and the closer task. Close closes the process; the source sees its
// Closing at its next step. Starts nothing itself; the stream holds source.
ResultsPtr ResultsFromSource(query::Query q, std::shared_ptr<Source> source);

// r with q as its query; everything else (process, queue, Take, Close, Rest)
// is r's. Starts nothing.
ResultsPtr ResultsReplaceQuery(const ResultsPtr& r, query::Query q);

// A stream with qr's query and process and ch as its queue; the caller fills
// and closes ch from a task of its own (see the file comment).
ResultsPtr DerivedResults(const ResultsPtr& qr, ResultChanPtr ch);

// Take of a stream that reads the queue ch: receives from ch, also waiting for
// stop when it is not null. For implementations of Results.
TakeStatus TakeFromQueue(ResultChan& ch, Result* out, const chan::Signal* stop);

// Rest of r by Take (see Results::Rest). For implementations of Results.
vune::Error RestByTake(Results& r, std::vector<Entry>* entries);

// A derived stream passing on the entries of qr that f keeps, and every error
// result, over an unbuffered hand-off. Starts one forwarding task, which
// reads qr with Take.
ResultsPtr NaiveFilter(const ResultsPtr& qr, std::shared_ptr<const query::Filter> f);

// A derived stream passing on qr's error results as they come, then all of
// qr's entries sorted with o, over an unbuffered hand-off. Holds the whole
// listing in memory. Starts one forwarding task, which reads qr with Take.
ResultsPtr NaiveOrder(const ResultsPtr& qr, std::shared_ptr<const query::Order> o);

// Makes the package's values; runs once at start-up (idempotent).
void Init();

}  // namespace vune::query

#endif  // VUNE_DATASTORE_QUERY_QUERY_H_
