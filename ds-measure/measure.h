// The measuring datastore wrapper.
//
// Wraps any datastore and forwards every operation to it unchanged (keys,
// values, queries, results and errors all pass through untouched), while
// keeping per-operation counters and latency and value-size histograms in
// the process-wide metrics registry (metrics::Registry::Default()), under
// names made of a prefix P and a fixed suffix:
//
//   P.Put.latency, P.Get.latency, P.Has.latency, P.Delete.latency,
//   P.Query.latency   histograms, microseconds, 0 to 1000000000
//   P.Put.size, P.Get.size
//                     histograms, bytes, 0 to 4294967296
//   P.Put.num, P.Get.num, P.Has.num, P.Delete.num, P.Query.num
//                     counters: operations started
//   P.Put.err, P.Get.err, P.Has.err, P.Delete.err, P.Query.err
//                     counters: operations that returned an error
//
// Histograms keep 3 significant digits; counters enter the registry at their
// first increment. Latency is in whole microseconds (elapsed nanoseconds /
// 1000, truncated); sizes are recorded only for byte-string values. A value
// a histogram cannot hold is silently not recorded. For Query only the call
// that starts the listing is timed; consuming the stream is not measured.
//
// Thread safety: the wrapper holds no lock and starts no thread; operations
// may run at once as far as the backend allows. Besides the backend call an
// operation costs two clock readings, one add per counter and one recording
// per histogram, each into the calling thread's shard of the metric, so
// threads measuring at once share no lock and write no shared cache line. A
// batch is for one thread at a time.
#ifndef VUNE_DS_MEASURE_MEASURE_H_
#define VUNE_DS_MEASURE_MEASURE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "datastore/datastore.h"
#include "metrics/metrics.h"

namespace vune::measure {

class Measure final : public datastore::Batching,
                      public datastore::Closer,
                      public std::enable_shared_from_this<Measure> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Made only by New (its batches share ownership of the wrapper).
  Measure(Passkey, const std::string& prefix, std::shared_ptr<datastore::Datastore> backend);

  // A batch whose puts and deletes go to two separate batches of the
  // backend; at Commit the deletes are applied first, then the puts, each
  // counted and timed as their operation. Fails with
  // datastore::ErrBatchUnsupported() when the backend is not Batching, and
  // with the backend's error when either backend batch cannot be made.
  Result<std::shared_ptr<datastore::Batch>> Batch() override;

  // Removes the 17 metrics from the registry, then closes the backend when
  // it is a Closer and returns its error (none otherwise). The wrapper does
  // not guard against use after Close: operations keep forwarding and
  // counting (counters reappear, histograms are recorded into unseen).
  Error Close() override;

  Error Delete(const datastore::Key& key) override;
  Result<datastore::Value> Get(const datastore::Key& key) override;
  Result<bool> Has(const datastore::Key& key) override;
  Error Put(const datastore::Key& key, datastore::Value value) override;
  Result<query::ResultsPtr> Query(query::Query q) override;

 private:
  friend class MeasuredBatch;
  friend std::shared_ptr<Measure> New(const std::string& prefix,
                                      std::shared_ptr<datastore::Datastore> ds);

  // Commits b, which holds n operations, and accounts for them: n added to
  // num, the per-operation latency recorded n times into lat, errs
  // incremented once on failure. Does nothing, and succeeds, when n <= 0.
  static Error LogBatchCommit(datastore::Batch* b, int64_t n, metrics::CounterRef& num,
                              metrics::CounterRef& errs, const metrics::Histogram& lat);

  // Counters are held as handles on their names in the registry (they still
  // enter it only at their first increment), so that an operation adds to
  // them without a lookup by name.
  const std::shared_ptr<datastore::Datastore> backend_;
  metrics::CounterRef put_num_, put_err_;
  const metrics::Histogram put_latency_, put_size_;
  metrics::CounterRef get_num_, get_err_;
  const metrics::Histogram get_latency_, get_size_;
  metrics::CounterRef has_num_, has_err_;
  const metrics::Histogram has_latency_;
  metrics::CounterRef delete_num_, delete_err_;
  const metrics::Histogram delete_latency_;
  metrics::CounterRef query_num_, query_err_;
  const metrics::Histogram query_latency_;
};

// A measuring wrapper around ds (not null) with metric-name prefix prefix.
// Registers the seven histograms in the order of the table above; never
// fails, but aborts with the message prefix + ".Put.latency already exists"
// while another wrapper with the same prefix is open (a programming error:
// prefixes must be distinct). Requires Init().
std::shared_ptr<Measure> New(const std::string& prefix, std::shared_ptr<datastore::Datastore> ds);

// Initialises the packages this one uses (datastore, metrics); idempotent.
void Init();

}  // namespace vune::measure

#endif  // VUNE_DS_MEASURE_MEASURE_H_
