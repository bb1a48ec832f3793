/*
 * Builds the result streams that listings return. A stream joins a query, a process and a queue:
 * the reader takes results from the queue, and closing the stream closes the process. Derived
 * streams keep the process of their source but read from a new queue, which a task fills after
 * filtering or sorting.
 */
#include "datastore/query/query.h"

#include <utility>

#include "chan/task.h"

namespace vune::query {

namespace {

// A stream: a query, the process that feeds it and the queue it is read from.
class ResultsImpl final : public Results {
 public:
  ResultsImpl(query::Query q, process::ProcessPtr proc, ResultChanPtr res)
      : query_(std::move(q)), proc_(std::move(proc)), res_(std::move(res)) {}

  vune::Error Close() override { return proc_->Close(); }
  const ResultChanPtr& Next() const override { return res_; }
  const process::ProcessPtr& Process() const override { return proc_; }
  query::Query Query() const override { return query_; }

  // On an error result it returns at once, leaving in entries what came before it and without
  // waiting for the process. At a normal end it waits until the process has closed.
  vune::Error Rest(std::vector<Entry>* entries) override {
    entries->clear();
    while (std::optional<Result> r = res_->Recv()) {
      if (r->Error) return r->Error;
      entries->push_back(std::move(static_cast<Entry&>(*r)));
    }
    proc_->Closed().Wait();
    return vune::Error();
  }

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

}  // namespace

size_t OutputCapacity(const query::Query& q) { return q.KeysOnly ? 128 : 1; }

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
  b.Process->Go([res = std::move(res), out = b.Output](const process::ProcessPtr& worker) {
    Pump(worker, *res, *out);
  });
  // The closer: ends the stream once the pump is done.
  chan::StartTask([p = b.Process] { p->CloseAfterChildren(); });
  return b.Results();
}

ResultsPtr ResultsReplaceQuery(const ResultsPtr& r, query::Query q) {
  // Both streams share one queue, so a result read from one is gone from the other.
  return std::make_shared<ResultsImpl>(std::move(q), r->Process(), r->Next());
}

ResultsPtr DerivedResults(const ResultsPtr& qr, ResultChanPtr ch) {
  return std::make_shared<ResultsImpl>(qr->Query(), qr->Process(), std::move(ch));
}

ResultsPtr NaiveFilter(const ResultsPtr& qr, std::shared_ptr<const query::Filter> f) {
  auto ch = std::make_shared<ResultChan>(0);
  chan::StartTask([qr, f = std::move(f), ch] {
    ResultChan& in = *qr->Next();
    while (std::optional<Result> r = in.Recv()) {
      // Error results pass without being shown to the filter.
      if (r->Error || f->Keep(*r)) ch->Send(std::move(*r));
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
    ResultChan& in = *qr->Next();
    while (std::optional<Result> r = in.Recv()) {
      if (r->Error) {
        // Errors are sent as they arrive, while entries wait for the end of the input. In
        // ascending order, the input b, error, a comes out as error, a, b.
        ch->Send(std::move(*r));
      } else {
        entries.push_back(std::move(static_cast<Entry&>(*r)));
      }
    }
    o->Sort(entries);
    for (Entry& e : entries) ch->Send(Result(std::move(e)));
    // As in NaiveFilter, the source is closed before the queue, so the reader sees the end only
    // after that.
    qr->Close();
    ch->Close();
  });
  return DerivedResults(qr, ch);
}

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  process::Init();
}

}  // namespace vune::query
