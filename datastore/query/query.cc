#include "datastore/query/query.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/init_once.h"
#include "chan/task.h"

namespace vune::query {

namespace {

// A stream read from a queue: a query, the process that feeds it and the
// queue.
class ResultsImpl final : public Results {
 public:
  ResultsImpl(query::Query q, process::ProcessPtr proc, ResultChanPtr res)
      : query_(std::move(q)), proc_(std::move(proc)), res_(std::move(res)) {}

  vune::Error Close() override { return proc_->Close(); }
  const ResultChanPtr& Next() const override { return res_; }
  TakeStatus Take(Result* out, const chan::Signal* stop) override {
    return TakeFromQueue(*res_, out, stop);
  }
  const process::ProcessPtr& Process() const override { return proc_; }
  query::Query Query() const override { return query_; }
  vune::Error Rest(std::vector<Entry>* entries) override { return RestByTake(*this, entries); }

 private:
  const query::Query query_;
  const process::ProcessPtr proc_;
  const ResultChanPtr res_;
};

// Moves results from res into out until res ends or the worker is closing;
// a result in hand when closing begins is dropped.
void Pump(const process::ProcessPtr& worker, ResultChan& res, ResultChan& out) {
  // Both the receive and the send below also watch this signal, so the worker can stop even when
  // the source is idle or nobody reads the output.
  const chan::Signal& closing = worker->Closing();
  for (;;) {
    std::optional<Result> r;
    if (!chan::RecvOr(res, closing, &r)) return;
    if (!r) return;  // res closed and empty
    if (!chan::SendOr(out, std::move(*r), closing)) return;
  }
}

// Moves what source produces into out until the source is done or the
// worker is closing; a result in hand when closing begins is dropped.
void PumpSource(const process::ProcessPtr& worker, Source& source, ResultChan& out) {
  const chan::Signal& closing = worker->Closing();
  while (!closing.Fired()) {
    Result r;
    if (!source.Produce(&r, closing)) return;
    if (!chan::SendOr(out, std::move(r), closing)) return;
  }
}

// Starts the pump task (the Go task of b's process) and the closer task,
// which ends the stream once the pump is done.
template <class PumpFn>
void StartPumpAndCloser(const ResultBuilder& b, PumpFn pump) {
  b.Process->Go(std::move(pump));
  chan::StartTask([p = b.Process] { p->CloseAfterChildren(); });
}

// The stream of a source: read on demand with Take, or through the output
// queue, which a pump task started by the first Next() fills.
class SourceResults final : public Results {
 public:
  SourceResults(ResultBuilder b, std::shared_ptr<Source> source)
      : b_(std::move(b)), source_(std::move(source)) {}

  vune::Error Close() override {
    {
      // From here on no pump is started: a process that is closing or
      // closed takes no new child.
      std::lock_guard<std::mutex> l(mu_);
      close_called_ = true;
    }
    return b_.Process->Close();
  }

  const ResultChanPtr& Next() const override {
    std::lock_guard<std::mutex> l(mu_);
    if (!pump_started_ && !close_called_ && !b_.Process->Closing().Fired()) {
      pump_started_ = true;
      StartPumpAndCloser(b_,
                         [source = source_, out = b_.Output](const process::ProcessPtr& worker) {
                           PumpSource(worker, *source, *out);
                         });
      pumped_.store(true, std::memory_order_release);
    }
    return b_.Output;
  }

  TakeStatus Take(Result* out, const chan::Signal* stop) override {
    if (pumped_.load(std::memory_order_acquire)) return TakeFromQueue(*b_.Output, out, stop);
    if (stop != nullptr && stop->Fired()) return TakeStatus::kStopped;
    const chan::Signal& closing = b_.Process->Closing();
    if (!source_done_ && !closing.Fired() && source_->Produce(out, closing)) {
      return TakeStatus::kResult;
    }
    source_done_ = true;
    // The end is reported only once the process has closed, as the end of a
    // pumped stream is (its queue is closed by the teardown).
    b_.Process->Close();
    return TakeStatus::kEnd;
  }

  const process::ProcessPtr& Process() const override { return b_.Process; }
  query::Query Query() const override { return b_.Query; }
  vune::Error Rest(std::vector<Entry>* entries) override { return RestByTake(*this, entries); }

 private:
  const ResultBuilder b_;
  const std::shared_ptr<Source> source_;
  // Guards starting the pump against Close.
  mutable std::mutex mu_;
  mutable bool pump_started_ = false;  // guarded by mu_
  bool close_called_ = false;          // guarded by mu_
  // Set once the pump runs: Take reads the output queue from then on.
  mutable std::atomic<bool> pumped_{false};
  // The source has said it is done; touched by the reader only.
  bool source_done_ = false;
};

// r under another query; everything else is r's.
class ReplacedQueryResults final : public Results {
 public:
  ReplacedQueryResults(ResultsPtr r, query::Query q) : r_(std::move(r)), query_(std::move(q)) {}

  vune::Error Close() override { return r_->Close(); }
  const ResultChanPtr& Next() const override { return r_->Next(); }
  TakeStatus Take(Result* out, const chan::Signal* stop) override { return r_->Take(out, stop); }
  const process::ProcessPtr& Process() const override { return r_->Process(); }
  query::Query Query() const override { return query_; }
  vune::Error Rest(std::vector<Entry>* entries) override { return r_->Rest(entries); }

 private:
  const ResultsPtr r_;
  const query::Query query_;
};

}  // namespace

size_t OutputCapacity(const query::Query& q) { return q.KeysOnly ? 128 : 1; }

TakeStatus TakeFromQueue(ResultChan& ch, Result* out, const chan::Signal* stop) {
  std::optional<Result> r;
  if (stop == nullptr) {
    r = ch.Recv();
  } else if (!chan::RecvOr(ch, *stop, &r)) {
    return TakeStatus::kStopped;
  }
  if (!r) return TakeStatus::kEnd;
  *out = std::move(*r);
  return TakeStatus::kResult;
}

vune::Error RestByTake(Results& r, std::vector<Entry>* entries) {
  entries->clear();
  Result x;
  while (r.Take(&x, nullptr) == TakeStatus::kResult) {
    if (x.Error) return x.Error;
    entries->push_back(std::move(static_cast<Entry&>(x)));
  }
  r.Process()->Closed().Wait();
  return vune::Error();
}

ResultsPtr ResultBuilder::Results() const {
  return std::make_shared<ResultsImpl>(Query, Process, Output);
}

ResultBuilder NewResultBuilder(query::Query q) {
  ResultBuilder b;
  // The capacity is read from q before the next line moves q away.
  b.Output = std::make_shared<ResultChan>(OutputCapacity(q));
  b.Query = std::move(q);
  // The teardown closes the output queue, which is what ends the reader's loop; the pump itself
  // never closes it.
  b.Process = process::WithTeardown([out = b.Output]() -> vune::Error {
    out->Close();
    return vune::Error();
  });
  return b;
}

ResultsPtr ResultsWithChan(query::Query q, ResultChanPtr res) {
  ResultBuilder b = NewResultBuilder(std::move(q));
  StartPumpAndCloser(b, [res = std::move(res), out = b.Output](const process::ProcessPtr& worker) {
    Pump(worker, *res, *out);
  });
  return b.Results();
}

ResultsPtr ResultsFromSource(query::Query q, std::shared_ptr<Source> source) {
  return std::make_shared<SourceResults>(NewResultBuilder(std::move(q)), std::move(source));
}

ResultsPtr ResultsReplaceQuery(const ResultsPtr& r, query::Query q) {
  return std::make_shared<ReplacedQueryResults>(r, std::move(q));
}

ResultsPtr DerivedResults(const ResultsPtr& qr, ResultChanPtr ch) {
  return std::make_shared<ResultsImpl>(qr->Query(), qr->Process(), std::move(ch));
}

ResultsPtr NaiveFilter(const ResultsPtr& qr, std::shared_ptr<const query::Filter> f) {
  auto ch = std::make_shared<ResultChan>(0);
  chan::StartTask([qr, f = std::move(f), ch] {
    Result r;
    while (qr->Take(&r, nullptr) == TakeStatus::kResult) {
      if (r.Error || f->Keep(r)) ch->Send(std::move(r));
    }
    qr->Close();
    ch->Close();
  });
  return DerivedResults(qr, ch);
}

ResultsPtr NaiveOrder(const ResultsPtr& qr, std::shared_ptr<const query::Order> o) {
  auto ch = std::make_shared<ResultChan>(0);
  chan::StartTask([qr, o = std::move(o), ch] {
    std::vector<Entry> entries;
    Result r;
    while (qr->Take(&r, nullptr) == TakeStatus::kResult) {
      if (r.Error) {
        ch->Send(std::move(r));
      } else {
        entries.push_back(std::move(static_cast<Entry&>(r)));
      }
    }
    o->Sort(entries);
    for (Entry& e : entries) ch->Send(Result(std::move(e)));
    qr->Close();
    ch->Close();
  });
  return DerivedResults(qr, ch);
}

void Init() {
  static InitOnce once;
  once.Run([] { process::Init(); });
}

}  // namespace vune::query
