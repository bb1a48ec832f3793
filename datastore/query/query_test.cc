#include "datastore/query/query.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vune::query {
namespace {

// The number is padded to five digits so that text order equals number order up to 99999: 9 gives
// /k00009, which sorts before /k00010. The sorting test relies on this.
std::string KeyOf(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "/k%05d", i);
  return buf;
}

// A store's producer: sends the given results into a fresh queue of 128 and
// closes it. The thread is joined by the caller.
struct Producer {
  ResultChanPtr res = std::make_shared<ResultChan>(128);
  std::thread thread;

  // Send does not watch the stream, so a list too long for the queues must be read to its end;
  // otherwise the thread stays blocked and the join in the destructor waits with it.
  void Start(std::vector<Result> results) {
    // The lambda holds its own reference to the queue and is mutable so that the results can be
    // moved out one by one.
    thread = std::thread([res = res, results = std::move(results)]() mutable {
      for (Result& r : results) res->Send(std::move(r));
      res->Close();
    });
  }
  // Sends keys until the stream's process is closing, then closes the queue,
  // as a store that watches its stream does.
  void StartEndless(const process::ProcessPtr& stream) {
    thread = std::thread([res = res, stream] {
      for (int i = 0;; ++i) {
        // A false return, once Closing has fired, is the only way out of this loop, so a test that
        // uses it must close the stream before the thread is joined.
        if (!chan::SendOr(*res, Result(KeyOf(i), Value()), stream->Closing())) break;
      }
      res->Close();
    });
  }
  // Destroying a joinable std::thread ends the program, so the join has to happen here. The check
  // covers tests that never started the thread or have already joined it.
  ~Producer() {
    if (thread.joinable()) thread.join();
  }
};

std::vector<Result> Keys(int n) {
  std::vector<Result> v;
  for (int i = 0; i < n; ++i) v.emplace_back(KeyOf(i), Value());
  return v;
}

// Returns once the queue is closed and empty. An error result leaves the word "error" at its
// position, so one comparison checks both the order and the place of errors.
std::vector<std::string> Drain(ResultChan& ch, std::vector<Error>* errors = nullptr) {
  std::vector<std::string> keys;
  while (std::optional<Result> r = ch.Recv()) {
    if (r->Error) {
      keys.push_back("error");
      if (errors != nullptr) errors->push_back(r->Error);
    } else {
      keys.push_back(r->Key);
    }
  }
  return keys;
}

std::vector<std::string> KeysOf(const std::vector<Entry>& entries) {
  std::vector<std::string> keys;
  for (const Entry& e : entries) keys.push_back(e.Key);
  return keys;
}

// A store's on-demand source of the keys KeyOf(0), KeyOf(1), ... (n of them,
// or endless when n < 0), recording the threads it runs on. on_call runs at
// the start of every Produce with the call's number (1 for the first).
class KeySource : public Source {
 public:
  explicit KeySource(int n) : n_(n) {}

  bool Produce(Result* out, const chan::Signal& stop) override {
    const int call = ++calls;
    {
      std::lock_guard<std::mutex> l(mu);
      threads.insert(std::this_thread::get_id());
    }
    if (on_call) on_call(call);
    if (stop.Fired()) {
      saw_stop = true;
      return false;
    }
    if (n_ >= 0 && next_ == n_) return false;
    *out = Result(KeyOf(next_++), Value());
    return true;
  }

  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> l(mu);
    return threads;
  }

  std::function<void(int)> on_call;
  std::atomic<int> calls{0};
  std::atomic<bool> saw_stop{false};

 private:
  const int n_;
  int next_ = 0;
  std::mutex mu;
  std::set<std::thread::id> threads;
};

Query KeysOnly() {
  Query q;
  q.KeysOnly = true;
  return q;
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(QueryTest, OutputCapacityFollowsKeysOnly) {
  Query keys;
  keys.KeysOnly = true;
  EXPECT_EQ(NewResultBuilder(keys).Output->capacity(), 128u);
  EXPECT_EQ(NewResultBuilder(Query()).Output->capacity(), 1u);
  Producer p;
  ResultsPtr r = ResultsWithChan(keys, p.res);
  EXPECT_EQ(r->Next()->capacity(), 128u);
  // An empty list makes the producer close its queue at once, which lets the pump finish.
  p.Start({});
  EXPECT_FALSE(r->Close());
}

// The store's 128 results are all moved into the output queue before the
// stream's process closes it; none is lost.
TEST_F(QueryTest, EndOfStreamKeepsEveryQueuedResult) {
  Query q;
  q.KeysOnly = true;
  q.Prefix = "/k";
  Producer p;
  ResultsPtr r = ResultsWithChan(q, p.res);
  p.Start(Keys(128));
  // This wait can end only because 128 results fit the 128 places of a keys-only output queue.
  // With 129 the pump would wait for a reader and the process would never close.
  r->Process()->Closed().Wait();  // the whole stream has ended, nobody read yet
  EXPECT_TRUE(r->Next()->closed());
  EXPECT_EQ(r->Next()->size(), 128u);
  std::vector<std::string> got = Drain(*r->Next());
  std::vector<std::string> want;
  for (int i = 0; i < 128; ++i) want.push_back(KeyOf(i));
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->Query().Prefix, "/k");
  EXPECT_FALSE(r->Close());  // closing an ended stream returns at once
}

TEST_F(QueryTest, ValueStreamPassesEverythingThroughOnePlace) {
  Producer p;
  ResultsPtr r = ResultsWithChan(Query(), p.res);
  std::vector<Result> results;
  // Without KeysOnly the output queue has one place, so 300 results make the pump wait for the
  // reader again and again, and order and completeness are tested under that pressure.
  for (int i = 0; i < 300; ++i) results.emplace_back(KeyOf(i), Value(std::to_string(i)));
  p.Start(std::move(results));
  std::vector<Entry> entries;
  EXPECT_FALSE(r->Rest(&entries));
  ASSERT_EQ(entries.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(entries[i].Key, KeyOf(i));
    EXPECT_EQ(entries[i].Value.bytes(), std::to_string(i));
  }
  EXPECT_TRUE(r->Process()->Closed().Fired());  // Rest waited for it
}

TEST_F(QueryTest, EmptyStore) {
  Producer p;
  ResultsPtr r = ResultsWithChan(Query(), p.res);
  p.Start({});
  // The stale entry must be gone afterwards, which shows that Rest replaces the list even when the
  // stream is empty.
  std::vector<Entry> entries{Entry{"/stale", Value()}};
  EXPECT_FALSE(r->Rest(&entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(r->Next()->Recv(), std::nullopt);
}

TEST_F(QueryTest, RestStopsAtTheFirstError) {
  const Error failure = Error::New("listing failed");
  std::vector<Result> results = Keys(2);
  results.emplace_back(failure);
  // Placed after the error so the final drain can show that Rest took nothing beyond the failing
  // result.
  results.emplace_back(KeyOf(9), Value());
  Query q;
  q.KeysOnly = true;
  Producer p;
  ResultsPtr r = ResultsWithChan(q, p.res);
  p.Start(std::move(results));
  std::vector<Entry> entries;
  EXPECT_EQ(r->Rest(&entries), failure);
  EXPECT_EQ(KeysOf(entries), (std::vector<std::string>{KeyOf(0), KeyOf(1)}));
  // The rest of the stream is still there.
  EXPECT_EQ(Drain(*r->Next()), (std::vector<std::string>{KeyOf(9)}));
}

TEST_F(QueryTest, EarlyCloseStopsThePump) {
  Query q;
  q.KeysOnly = true;
  Producer p;
  ResultsPtr r = ResultsWithChan(q, p.res);
  p.StartEndless(r->Process());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r->Next()->Recv()->Key, KeyOf(i));
  EXPECT_FALSE(r->Close());
  EXPECT_TRUE(r->Process()->Closed().Fired());
  EXPECT_TRUE(r->Next()->closed());
  // What was queued stays readable, in order, and then the stream ends.
  std::vector<std::string> rest = Drain(*r->Next());
  EXPECT_LE(rest.size(), 128u);
  // Three keys were read before the close, so the leftovers must go on from /k00003 without a gap.
  // How many there are depends on timing; only the queue's capacity bounds it.
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], KeyOf(static_cast<int>(i) + 3));
  p.thread.join();  // the store's producer saw the stream closing and stopped
}

TEST_F(QueryTest, ReplaceQuerySharesProcessAndQueue) {
  Query q1;
  q1.Prefix = "/inner";
  Query q2;
  q2.Prefix = "/outer";
  Producer p;
  ResultsPtr r1 = ResultsWithChan(q1, p.res);
  ResultsPtr r2 = ResultsReplaceQuery(r1, q2);
  EXPECT_EQ(r1->Query().Prefix, "/inner");
  EXPECT_EQ(r2->Query().Prefix, "/outer");
  EXPECT_EQ(r1->Next(), r2->Next());
  EXPECT_EQ(r1->Process(), r2->Process());
  p.StartEndless(r1->Process());
  EXPECT_FALSE(r2->Close());
  EXPECT_TRUE(r1->Process()->Closed().Fired());
  EXPECT_TRUE(r1->Next()->closed());

  // Take too is the stream's own: a source stream is read on demand.
  auto src = std::make_shared<KeySource>(3);
  ResultsPtr s1 = ResultsFromSource(q1, src);
  ResultsPtr s2 = ResultsReplaceQuery(s1, q2);
  EXPECT_EQ(s2->Query().Prefix, "/outer");
  std::vector<Entry> entries;
  EXPECT_FALSE(s2->Rest(&entries));
  EXPECT_EQ(KeysOf(entries), (std::vector<std::string>{KeyOf(0), KeyOf(1), KeyOf(2)}));
  EXPECT_EQ(src->Threads(), std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_TRUE(s1->Process()->Closed().Fired());
}

TEST_F(QueryTest, TakeOfASourceStreamProducesOnTheReadingThread) {
  auto src = std::make_shared<KeySource>(300);
  ResultsPtr r = ResultsFromSource(KeysOnly(), src);
  std::vector<std::string> got;
  Result x;
  TakeStatus s;
  while ((s = r->Take(&x, nullptr)) == TakeStatus::kResult) {
    EXPECT_FALSE(x.Error);
    got.push_back(x.Key);
  }
  EXPECT_EQ(s, TakeStatus::kEnd);
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i], KeyOf(i));
  EXPECT_EQ(src->Threads(), std::set<std::thread::id>{std::this_thread::get_id()});
  // The end comes once the process has closed (its teardown closed the
  // output queue); the source is asked no more.
  EXPECT_TRUE(r->Process()->Closed().Fired());
  const int calls = src->calls;
  EXPECT_EQ(r->Take(&x, nullptr), TakeStatus::kEnd);
  EXPECT_EQ(src->calls, calls);
  EXPECT_TRUE(r->Next()->closed());  // no pump starts on an ended stream
  EXPECT_EQ(r->Next()->size(), 0u);
  EXPECT_FALSE(r->Close());  // closing an ended stream returns at once
}

TEST_F(QueryTest, NextOfASourceStreamPumpsIntoTheOutputQueue) {
  for (bool keys_only : {true, false}) {
    Query q;
    q.KeysOnly = keys_only;
    auto src = std::make_shared<KeySource>(300);
    ResultsPtr r = ResultsFromSource(q, src);
    EXPECT_EQ(r->Next(), r->Next());
    EXPECT_EQ(r->Next()->capacity(), keys_only ? 128u : 1u);
    // The queue serves in a Select like any other.
    chan::Signal never;
    std::vector<std::string> got;
    for (;;) {
      std::optional<Result> x;
      ASSERT_EQ(chan::Select({chan::OnSignal(never), chan::OnRecv(*r->Next(), &x)}), 1u);
      if (!x) break;
      got.push_back(x->Key);
      // Once Next() has been called, Take reads the same queue.
      if (got.size() == 100) break;
    }
    std::vector<Entry> rest;
    EXPECT_FALSE(r->Rest(&rest));
    for (const Entry& e : rest) got.push_back(e.Key);
    ASSERT_EQ(got.size(), 300u) << keys_only;
    for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i], KeyOf(i));
    EXPECT_TRUE(r->Process()->Closed().Fired());
    EXPECT_EQ(src->Threads().count(std::this_thread::get_id()), 0u);  // the pump's thread
  }
}

// Close from another thread while the reader is producing: the source sees
// the stop at its next step, and the reader then finds the end.
TEST_F(QueryTest, SourceStreamClosedWhileTaking) {
  auto src = std::make_shared<KeySource>(-1);
  ResultsPtr r = ResultsFromSource(KeysOnly(), src);
  src->on_call = [&](int call) {
    if (call == 3) std::thread([r] { EXPECT_FALSE(r->Close()); }).join();
  };
  Result x;
  EXPECT_EQ(r->Take(&x, nullptr), TakeStatus::kResult);
  EXPECT_EQ(r->Take(&x, nullptr), TakeStatus::kResult);
  EXPECT_EQ(x.Key, KeyOf(1));
  EXPECT_EQ(r->Take(&x, nullptr), TakeStatus::kEnd);
  EXPECT_TRUE(src->saw_stop);
  EXPECT_EQ(r->Take(&x, nullptr), TakeStatus::kEnd);
  EXPECT_EQ(src->calls, 3);
  EXPECT_TRUE(r->Next()->closed());
}

TEST_F(QueryTest, SourceStreamClosedWhilePumping) {
  auto src = std::make_shared<KeySource>(-1);
  ResultsPtr r = ResultsFromSource(KeysOnly(), src);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r->Next()->Recv()->Key, KeyOf(i));
  EXPECT_FALSE(r->Close());
  // The pump is a task of the stream's process: when Close returns it has
  // stopped, and the source is asked no more.
  const int calls = src->calls;
  EXPECT_TRUE(r->Next()->closed());
  std::vector<std::string> rest = Drain(*r->Next());
  EXPECT_LE(rest.size(), 128u);
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], KeyOf(static_cast<int>(i) + 3));
  EXPECT_EQ(src->calls, calls);
  Result x;
  EXPECT_EQ(r->Take(&x, nullptr), TakeStatus::kEnd);
}

TEST_F(QueryTest, TakeReportsAStopThatFiredFirst) {
  chan::Signal stop;
  stop.Fire();
  auto src = std::make_shared<KeySource>(5);
  Producer p;
  ResultsPtr queued = ResultsWithChan(KeysOnly(), p.res);
  for (const ResultsPtr& r : {ResultsFromSource(KeysOnly(), src), queued}) {
    Result x;
    EXPECT_EQ(r->Take(&x, &stop), TakeStatus::kStopped);
    EXPECT_FALSE(r->Process()->Closing().Fired());
    EXPECT_FALSE(r->Close());
  }
  EXPECT_EQ(src->calls, 0);
  p.Start({});
}

class KeepKey : public Filter {
 public:
  explicit KeepKey(std::string key) : key_(std::move(key)) {}
  bool Keep(const Entry& e) const override { return e.Key == key_; }

 private:
  std::string key_;
};

class KeepAll : public Filter {
 public:
  bool Keep(const Entry&) const override { return true; }
};

class ByKey : public Order {
 public:
  void Sort(std::vector<Entry>& entries) const override {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.Key < b.Key; });
  }
};

TEST_F(QueryTest, NaiveFilterPassesErrorsAndKeptEntries) {
  const Error failure = Error::New("bad entry");
  // The source sends /a, /b, an error and /c. Keeping /none leaves just the error; keeping /b
  // gives /b and then the error, in source order.
  const struct {
    std::string keep;
    std::vector<std::string> want;
  } cases[] = {
      {"/none", {"error"}},
      {"/b", {"/b", "error"}},
  };
  for (const auto& c : cases) {
    std::vector<Result> results;
    results.emplace_back("/a", Value());
    results.emplace_back("/b", Value());
    results.emplace_back(failure);
    results.emplace_back("/c", Value());
    Query q;
    q.Prefix = "/p";
    Producer p;
    ResultsPtr source = ResultsWithChan(q, p.res);
    ResultsPtr filtered = NaiveFilter(source, std::make_shared<KeepKey>(c.keep));
    p.Start(std::move(results));
    EXPECT_EQ(filtered->Query().Prefix, "/p");
    EXPECT_NE(filtered->Next(), source->Next());
    EXPECT_EQ(filtered->Next()->capacity(), 0u);
    std::vector<Error> errors;
    EXPECT_EQ(Drain(*filtered->Next(), &errors), c.want) << c.keep;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], failure);
    // The derived stream ends only after the shared process has closed.
    EXPECT_TRUE(source->Process()->Closed().Fired());
  }
}

TEST_F(QueryTest, NaiveOrderPassesErrorsFirstThenSortedEntries) {
  const Error failure = Error::New("bad entry");
  std::vector<Result> results;
  results.emplace_back("/c", Value(std::string("3")));
  // Sent second but expected first: the entries are held back until the source ends, while errors
  // pass straight through.
  results.emplace_back(failure);
  results.emplace_back("/a", Value(std::string("1")));
  results.emplace_back("/b", Value(std::string("2")));
  Producer p;
  ResultsPtr source = ResultsWithChan(Query(), p.res);
  ResultsPtr ordered = NaiveOrder(source, std::make_shared<ByKey>());
  p.Start(std::move(results));
  std::vector<Result> got;
  while (std::optional<Result> r = ordered->Next()->Recv()) got.push_back(std::move(*r));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Error, failure);
  EXPECT_EQ(got[1].Key, "/a");
  EXPECT_EQ(got[1].Value.bytes(), "1");
  EXPECT_EQ(got[2].Key, "/b");
  EXPECT_EQ(got[3].Key, "/c");
  for (size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(got[i].Error);
  EXPECT_TRUE(source->Process()->Closed().Fired());
}

TEST_F(QueryTest, StackedStagesFilterThenSort) {
  std::vector<Result> results;
  // Sent from 9 down to 0, so the ascending result can come only from the order stage.
  for (int i = 9; i >= 0; --i) results.emplace_back(KeyOf(i), Value());
  Producer p;
  ResultsPtr r = ResultsWithChan(Query(), p.res);
  r = NaiveFilter(r, std::make_shared<KeepAll>());
  r = NaiveOrder(r, std::make_shared<ByKey>());
  p.Start(std::move(results));
  std::vector<Entry> entries;
  EXPECT_FALSE(r->Rest(&entries));
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(KeyOf(i));
  EXPECT_EQ(KeysOf(entries), want);
}

// Keeps every entry and records the threads it runs on.
class KeepAllOnThreads : public Filter {
 public:
  bool Keep(const Entry&) const override {
    std::lock_guard<std::mutex> l(mu);
    threads.insert(std::this_thread::get_id());
    return true;
  }
  mutable std::mutex mu;
  mutable std::set<std::thread::id> threads;
};

// The stages read their source with Take: a source stream under them is
// produced on the stage's own task, with no pump.
TEST_F(QueryTest, StagesTakeFromASourceStream) {
  auto src = std::make_shared<KeySource>(10);
  auto keep = std::make_shared<KeepAllOnThreads>();
  ResultsPtr source = ResultsFromSource(Query(), src);
  ResultsPtr r = NaiveOrder(NaiveFilter(source, keep), std::make_shared<ByKey>());
  std::vector<Entry> entries;
  EXPECT_FALSE(r->Rest(&entries));
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[9].Key, KeyOf(9));
  EXPECT_EQ(src->Threads(), keep->threads);
  EXPECT_EQ(keep->threads.size(), 1u);
  EXPECT_TRUE(source->Process()->Closed().Fired());
}

TEST_F(QueryTest, ClosingADerivedStreamStopsTheSourcePump) {
  Query q;
  q.KeysOnly = true;
  Producer p;
  ResultsPtr source = ResultsWithChan(q, p.res);
  ResultsPtr derived = NaiveFilter(source, std::make_shared<KeepAll>());
  p.StartEndless(source->Process());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(derived->Next()->Recv()->Key, KeyOf(i));
  EXPECT_FALSE(derived->Close());
  EXPECT_TRUE(source->Process()->Closed().Fired());
  EXPECT_TRUE(source->Next()->closed());
  // Joining before the drain cannot block: the producer waits only on its queue or Closing, while
  // the forwarding task may still be waiting for a reader on its unbuffered queue.
  p.thread.join();
  // The forwarding task passes on what was queued, then ends the derived
  // stream.
  std::vector<std::string> rest = Drain(*derived->Next());
  // Two keys were taken before the close, so position 0 must hold /k00002.
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], KeyOf(static_cast<int>(i) + 2));
}

// A store that uses the builder directly: its producer is the Go task and
// watches its worker's Closing signal while it waits.
TEST_F(QueryTest, BuilderUsedDirectly) {
  Query q;
  q.KeysOnly = true;
  ResultBuilder b = NewResultBuilder(q);
  b.Process->Go([out = b.Output](const process::ProcessPtr& worker) {
    for (int i = 0; i < 500; ++i) {
      if (!chan::SendOr(*out, Result(KeyOf(i), Value()), worker->Closing())) return;
    }
  });
  // CloseAfterChildren waits for the producer, and 500 results do not fit the 128 places of
  // Output. Called on this thread it would block before Rest could start reading. The detached
  // thread keeps the process alive through its own reference.
  std::thread([p = b.Process] { p->CloseAfterChildren(); }).detach();
  ResultsPtr r = b.Results();
  EXPECT_EQ(r->Process(), b.Process);
  EXPECT_EQ(r->Next(), b.Output);
  std::vector<Entry> entries;
  EXPECT_FALSE(r->Rest(&entries));
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries[499].Key, KeyOf(499));
}

TEST_F(QueryTest, BuilderProducerStopsOnClose) {
  ResultBuilder b = NewResultBuilder(Query());
  b.Process->Go([out = b.Output](const process::ProcessPtr& worker) {
    for (int i = 0;; ++i) {
      // With a single place in Output this endless producer is soon waiting to send; the worker's
      // Closing signal has to wake it, or Close would never return.
      if (!chan::SendOr(*out, Result(KeyOf(i), Value(std::string("v"))), worker->Closing())) return;
    }
  });
  std::thread([p = b.Process] { p->CloseAfterChildren(); }).detach();
  ResultsPtr r = b.Results();
  EXPECT_EQ(r->Next()->Recv()->Key, KeyOf(0));
  EXPECT_FALSE(r->Close());
  EXPECT_TRUE(r->Next()->closed());
}

}  // namespace
}  // namespace vune::query
