/*
 * Each call goes on to the backend while counters and histograms in the shared registry account
 * for it. A direct operation starts a scoped timer, adds to its counter, calls the backend and
 * adds to the error counter on failure. Batched writes are tallied as they are queued, and their
 * counts and latency reach the metrics at Commit, through LogBatchCommit. New registers the
 * histograms and Close takes the names out again, which frees the prefix for another wrapper.
 */
#include "ds-measure/measure.h"

#include <chrono>
#include <utility>

#include "base/init_once.h"

namespace vune::measure {

namespace {

constexpr int64_t kMaxLatency = 1000000000;      // microseconds
constexpr int64_t kMaxSize = int64_t{1} << 32;  // bytes
constexpr int kSigFigs = 3;

using Clock = std::chrono::steady_clock;

metrics::Registry& Reg() { return metrics::Registry::Default(); }

metrics::Histogram Latency(const std::string& name) {
  return Reg().RegisterHistogram(name, 0, kMaxLatency, kSigFigs);
}
metrics::Histogram Size(const std::string& name) {
  return Reg().RegisterHistogram(name, 0, kMaxSize, kSigFigs);
}

// Whole microseconds since start, rounded toward zero.
int64_t MicrosSince(Clock::time_point start) {
  // Integer division truncates: 1999 ns gives 1, and anything under 1000 ns gives 0, which the
  // histograms' lower bound of 0 still admits.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000;
}

// Out-of-range values are simply not recorded.
void Record(const metrics::Histogram& h, int64_t value, int64_t count = 1) {
  (void)h->Record(value, count);
}

// Records the latency of one operation when it goes out of scope, whichever
// way the operation returns.
class LatencyScope {
 public:
  explicit LatencyScope(const metrics::Histogram& h) : h_(h), start_(Clock::now()) {}
  ~LatencyScope() { Record(h_, MicrosSince(start_)); }

 private:
  const metrics::Histogram& h_;
  const Clock::time_point start_;
};

}  // namespace

// The batch of a measuring wrapper: puts and deletes go to separate backend
// batches and are counted here; Commit applies the deletes first.
class MeasuredBatch final : public datastore::Batch {
 public:
  MeasuredBatch(std::shared_ptr<datastore::Batch> putts, std::shared_ptr<datastore::Batch> delts,
                std::shared_ptr<Measure> m)
      : putts_(std::move(putts)), delts_(std::move(delts)), m_(std::move(m)) {}

  Error Commit() override {
    // Since the deletes go first, a key both put and deleted in one batch ends up stored when both
    // commits succeed, whichever call came last.
    if (Error err = Measure::LogBatchCommit(delts_.get(), deletes_, m_->delete_num_,
                                            m_->delete_err_, m_->delete_latency_)) {
      return err;  // the puts stay uncommitted
    }
    return Measure::LogBatchCommit(putts_.get(), puts_, m_->put_num_, m_->put_err_,
                                   m_->put_latency_);
  }

  Error Delete(const datastore::Key& key) override {
    deletes_++;
    return delts_->Delete(key);
  }

  Error Put(const datastore::Key& key, datastore::Value value) override {
    puts_++;
    // The size is sampled at queueing time, before the move below may empty the value, and stays
    // recorded even if the batch is never committed.
    if (value.is_bytes()) Record(m_->put_size_, static_cast<int64_t>(value.bytes().size()));
    return putts_->Put(key, std::move(value));
  }

 private:
  int64_t puts_ = 0;
  int64_t deletes_ = 0;
  const std::shared_ptr<datastore::Batch> putts_;
  const std::shared_ptr<datastore::Batch> delts_;
  // Shares ownership of the wrapper, so its metric handles stay valid for a batch that outlives
  // the caller's last reference to it.
  const std::shared_ptr<Measure> m_;
};

Measure::Measure(Passkey, const std::string& prefix, std::shared_ptr<datastore::Datastore> backend)
    : backend_(std::move(backend)),
      put_num_(Reg(), prefix + ".Put.num"),
      put_err_(Reg(), prefix + ".Put.err"),
      put_latency_(Latency(prefix + ".Put.latency")),
      put_size_(Size(prefix + ".Put.size")),
      get_num_(Reg(), prefix + ".Get.num"),
      get_err_(Reg(), prefix + ".Get.err"),
      get_latency_(Latency(prefix + ".Get.latency")),
      get_size_(Size(prefix + ".Get.size")),
      has_num_(Reg(), prefix + ".Has.num"),
      has_err_(Reg(), prefix + ".Has.err"),
      has_latency_(Latency(prefix + ".Has.latency")),
      delete_num_(Reg(), prefix + ".Delete.num"),
      delete_err_(Reg(), prefix + ".Delete.err"),
      delete_latency_(Latency(prefix + ".Delete.latency")),
      query_num_(Reg(), prefix + ".Query.num"),
      query_err_(Reg(), prefix + ".Query.err"),
      query_latency_(Latency(prefix + ".Query.latency")) {}

std::shared_ptr<Measure> New(const std::string& prefix, std::shared_ptr<datastore::Datastore> ds) {
  // make_shared needs a public constructor; the private Passkey type keeps others from calling it,
  // so a Measure is owned by a shared_ptr, as shared_from_this requires.
  return std::make_shared<Measure>(Measure::Passkey(), prefix, std::move(ds));
}

Error Measure::Put(const datastore::Key& key, datastore::Value value) {
  // Declared first and so destroyed last: the sample covers the backend call and the counter
  // updates, on success and failure alike.
  LatencyScope timer(put_latency_);
  put_num_.Add(1);
  if (value.is_bytes()) Record(put_size_, static_cast<int64_t>(value.bytes().size()));
  Error err = backend_->Put(key, std::move(value));
  if (err) put_err_.Add(1);
  return err;
}

Result<datastore::Value> Measure::Get(const datastore::Key& key) {
  LatencyScope timer(get_latency_);
  get_num_.Add(1);
  Result<datastore::Value> r = backend_->Get(key);
  // A missing key that the backend reports as ErrNotFound() counts as an error here; Has on such a
  // key adds none if the backend answers false.
  if (!r.ok()) {
    get_err_.Add(1);
  } else if (r->is_bytes()) {
    Record(get_size_, static_cast<int64_t>(r->bytes().size()));
  }
  return r;
}

Result<bool> Measure::Has(const datastore::Key& key) {
  LatencyScope timer(has_latency_);
  has_num_.Add(1);
  Result<bool> r = backend_->Has(key);
  if (!r.ok()) has_err_.Add(1);
  return r;
}

Error Measure::Delete(const datastore::Key& key) {
  LatencyScope timer(delete_latency_);
  delete_num_.Add(1);
  Error err = backend_->Delete(key);
  if (err) delete_err_.Add(1);
  return err;
}

Result<query::ResultsPtr> Measure::Query(query::Query q) {
  LatencyScope timer(query_latency_);
  query_num_.Add(1);
  // An error met later, while the stream is read, does not reach the error counter.
  Result<query::ResultsPtr> r = backend_->Query(std::move(q));
  if (!r.ok()) query_err_.Add(1);
  return r;
}

Result<std::shared_ptr<datastore::Batch>> Measure::Batch() {
  auto* batching = dynamic_cast<datastore::Batching*>(backend_.get());
  if (batching == nullptr) return datastore::ErrBatchUnsupported();
  Result<std::shared_ptr<datastore::Batch>> putts = batching->Batch();
  if (!putts.ok()) return putts.error();
  Result<std::shared_ptr<datastore::Batch>> delts = batching->Batch();
  if (!delts.ok()) return delts.error();  // the first batch is dropped uncommitted
  return std::shared_ptr<datastore::Batch>(std::make_shared<MeasuredBatch>(
      std::move(putts).value(), std::move(delts).value(), shared_from_this()));
}

Error Measure::LogBatchCommit(datastore::Batch* b, int64_t n, metrics::CounterRef& num,
                              metrics::CounterRef& errs, const metrics::Histogram& lat) {
  // Guards the division below against zero and spares the backend an empty commit, as with a batch
  // holding only puts, whose delete count is 0.
  if (n <= 0) return Error();
  Clock::time_point start = Clock::now();
  Error err = b->Commit();
  // A commit of 1000 microseconds for 3 operations gives 333, recorded three times; 5 operations
  // in 3 microseconds give 0 each.
  int64_t per_op = MicrosSince(start) / n;
  num.Add(static_cast<uint64_t>(n));
  Record(lat, per_op, n);
  // One failure for the whole commit, while num has already grown by n.
  if (err) errs.Add(1);
  return err;
}

Error Measure::Close() {
  metrics::Registry& r = Reg();
  // Counters are removed by name, histograms by handle. This runs before the backend closes, so
  // the names are given up even if that close fails.
  r.RemoveCounter(put_num_.name());
  r.RemoveCounter(put_err_.name());
  r.RemoveHistogram(put_latency_);
  r.RemoveHistogram(put_size_);
  r.RemoveCounter(get_num_.name());
  r.RemoveCounter(get_err_.name());
  r.RemoveHistogram(get_latency_);
  r.RemoveHistogram(get_size_);
  r.RemoveCounter(has_num_.name());
  r.RemoveCounter(has_err_.name());
  r.RemoveHistogram(has_latency_);
  r.RemoveCounter(delete_num_.name());
  r.RemoveCounter(delete_err_.name());
  r.RemoveHistogram(delete_latency_);
  r.RemoveCounter(query_num_.name());
  r.RemoveCounter(query_err_.name());
  r.RemoveHistogram(query_latency_);
  if (auto* closer = dynamic_cast<datastore::Closer*>(backend_.get())) return closer->Close();
  return Error();
}

void Init() {
  static InitOnce once;
  once.Run([] {
    datastore::Init();
    metrics::Init();
  });
}

}  // namespace vune::measure
