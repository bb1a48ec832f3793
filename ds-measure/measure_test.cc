/*
 * Checks the wrapper against an in-memory store whose errors can be set and whose commits and
 * closes are counted. Most tests wrap the store under a prefix taken from the test's name, act
 * through the wrapper, then compare both the store's state and the registry's metrics. The
 * registry is shared by the whole process, so the tests close their wrappers to give the names
 * back. Wrap must run before the metric helpers, since it sets the prefix they use.
 */
#include "ds-measure/measure.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "datastore/testing/memds.h"

namespace vune::measure {
namespace {

using datastore::Key;
using datastore::NewKey;
using datastore::Value;
using datastore::testing::MemDatastore;
using datastore::testing::PlainDatastore;

// The test framework builds a new fixture for each test, so the store starts empty with no error
// set, while the registry carries over from test to test.
class MeasureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  // A wrapper over mem under a prefix of its own for each test.
  std::shared_ptr<Measure> Wrap(std::shared_ptr<datastore::Datastore> backend) {
    prefix_ = std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return New(prefix_, std::move(backend));
  }

  // The -1 keeps an absent counter apart from one that is present with value 0.
  metrics::Registry& reg() { return metrics::Registry::Default(); }
  // Counter P + suffix, or -1 when it is absent from the registry.
  int64_t Count(const std::string& suffix) {
    std::string name = prefix_ + suffix;
    return reg().HasCounter(name) ? static_cast<int64_t>(reg().Counter(name)) : -1;
  }
  // Number of values recorded into histogram P + suffix.
  int64_t Recorded(const std::string& suffix) {
    metrics::Histogram h = reg().FindHistogram(prefix_ + suffix);
    EXPECT_NE(h, nullptr) << suffix;
    return h ? h->TotalCount() : -1;
  }
  // The histogram must exist, since the pointer is used without a check. The 100th percentile is
  // the largest value recorded.
  int64_t Max(const std::string& suffix) {
    return reg().FindHistogram(prefix_ + suffix)->ValueAtPercentile(100);
  }

  // Shared with the wrapper, so a test can seed the store, set its errors and inspect it without
  // adding to the metrics.
  std::shared_ptr<MemDatastore> mem_ = std::make_shared<MemDatastore>();
  std::string prefix_;
};

TEST_F(MeasureTest, RegistersSevenHistogramsWithTheirRanges) {
  auto m = Wrap(mem_);
  for (const char* s : {".Put.latency", ".Get.latency", ".Has.latency", ".Delete.latency",
                        ".Query.latency"}) {
    auto h = reg().FindHistogram(prefix_ + s);
    ASSERT_NE(h, nullptr) << s;
    // The limit asked for is 1000000000, but the histogram covers a full power-of-two range, up to
    // 1073741823.
    EXPECT_EQ(h->HighestTrackableValue(), (int64_t{1} << 30) - 1) << s;
  }
  for (const char* s : {".Put.size", ".Get.size"}) {
    auto h = reg().FindHistogram(prefix_ + s);
    ASSERT_NE(h, nullptr) << s;
    // Here the limit asked for is itself a power of two, and the highest value held is one below
    // it, 4294967295.
    EXPECT_EQ(h->HighestTrackableValue(), (int64_t{1} << 32) - 1) << s;
  }
  // Counters are only names until their first increment.
  for (const char* s : {".Put.num", ".Put.err", ".Get.num", ".Has.num", ".Delete.num",
                        ".Query.num", ".Query.err"}) {
    EXPECT_EQ(Count(s), -1) << s;
  }
  EXPECT_FALSE(m->Close());
}

TEST_F(MeasureTest, PutCountsTimesAndSizesByteStrings) {
  auto m = Wrap(mem_);
  EXPECT_FALSE(m->Put(NewKey("a"), Value(std::string("hello"))));
  EXPECT_FALSE(m->Put(NewKey("empty"), Value(std::string())));
  EXPECT_EQ(mem_->At("/a"), "hello");
  EXPECT_EQ(Count(".Put.num"), 2);
  EXPECT_EQ(Count(".Put.err"), -1);
  EXPECT_EQ(Recorded(".Put.size"), 2);  // the empty string records size 0
  // The sizes are 0 and 5, so the median is the lower one and the maximum is 5.
  EXPECT_EQ(reg().FindHistogram(prefix_ + ".Put.size")->ValueAtPercentile(50), 0);
  EXPECT_EQ(Max(".Put.size"), 5);
  EXPECT_EQ(Recorded(".Put.latency"), 2);

  // Not a byte string: counted and timed, no size; the backend's refusal
  // comes back unchanged and is counted.
  EXPECT_EQ(m->Put(NewKey("b"), Value::Other("number")), datastore::ErrInvalidType());
  // The refused put raises num, err and latency, while the size total stays at 2.
  EXPECT_EQ(Count(".Put.num"), 3);
  EXPECT_EQ(Count(".Put.err"), 1);
  EXPECT_EQ(Recorded(".Put.size"), 2);
  EXPECT_EQ(Recorded(".Put.latency"), 3);

  // The size is recorded before the backend answers, whatever it answers.
  mem_->put_error = Error::New("disk full");
  // An injected error must come back equal to the one set, which shows that the wrapper does not
  // replace or reword it.
  EXPECT_EQ(m->Put(NewKey("c"), Value(std::string("xyz"))), mem_->put_error);
  EXPECT_EQ(Recorded(".Put.size"), 3);
  EXPECT_EQ(Count(".Put.err"), 2);
  EXPECT_FALSE(m->Close());
}

TEST_F(MeasureTest, GetSizesOnlySuccessfulByteStrings) {
  auto m = Wrap(mem_);
  // Seeded through the store itself, so this put leaves the wrapper's metrics alone.
  ASSERT_FALSE(mem_->Put(NewKey("k"), Value(std::string(1234, 'x'))));
  Result<Value> got = m->Get(NewKey("k"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->bytes(), std::string(1234, 'x'));
  EXPECT_EQ(Recorded(".Get.size"), 1);
  EXPECT_EQ(Max(".Get.size"), 1234);

  Result<Value> absent = m->Get(NewKey("absent"));
  EXPECT_EQ(absent.error(), datastore::ErrNotFound());
  EXPECT_EQ(Count(".Get.num"), 2);
  EXPECT_EQ(Count(".Get.err"), 1);
  // The failed Get is counted and timed but has no value to measure, so there is one size against
  // two latencies.
  EXPECT_EQ(Recorded(".Get.size"), 1);
  EXPECT_EQ(Recorded(".Get.latency"), 2);
  EXPECT_FALSE(m->Close());
}

TEST_F(MeasureTest, HasDeleteAndQueryPassThrough) {
  auto m = Wrap(mem_);
  ASSERT_FALSE(mem_->Put(NewKey("x/1"), Value(std::string("1"))));
  ASSERT_FALSE(mem_->Put(NewKey("x/2"), Value(std::string("2"))));

  Result<bool> has = m->Has(NewKey("x/1"));
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  has = m->Has(NewKey("nope"));
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  mem_->has_error = Error::New("has failed");
  EXPECT_EQ(m->Has(NewKey("x/1")).error(), mem_->has_error);
  EXPECT_EQ(Count(".Has.num"), 3);
  // Of three calls just the injected failure counts; the missing key answered false without an
  // error.
  EXPECT_EQ(Count(".Has.err"), 1);
  EXPECT_EQ(Recorded(".Has.latency"), 3);

  // Unlike Has, this store's Delete reports a missing key as an error, so one of the two deletes
  // counts in .Delete.err.
  EXPECT_EQ(m->Delete(NewKey("nope")), datastore::ErrNotFound());
  EXPECT_FALSE(m->Delete(NewKey("x/2")));
  EXPECT_FALSE(mem_->Contains("/x/2"));
  EXPECT_EQ(Count(".Delete.num"), 2);
  EXPECT_EQ(Count(".Delete.err"), 1);
  EXPECT_EQ(Recorded(".Delete.latency"), 2);

  query::Query q;
  q.Prefix = "/x";
  q.KeysOnly = true;
  Result<query::ResultsPtr> r = m->Query(q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Query().Prefix, "/x");
  // x/2 was deleted through the wrapper above, so one key is left under the prefix.
  EXPECT_EQ(datastore::testing::DrainKeys(*r), std::vector<std::string>{"/x/1"});
  mem_->query_error = Error::New("cannot list");
  EXPECT_EQ(m->Query(q).error(), mem_->query_error);
  EXPECT_EQ(Count(".Query.num"), 2);
  EXPECT_EQ(Count(".Query.err"), 1);
  EXPECT_EQ(Recorded(".Query.latency"), 2);
  EXPECT_FALSE(m->Close());
}

// A store whose second batch cannot be made.
class SecondBatchFails : public MemDatastore {
 public:
  Result<std::shared_ptr<datastore::Batch>> Batch() override {
    // The first call succeeds and the second fails, which takes the wrapper past its first backend
    // batch and into the error return for the second.
    if (++made == 2) return err;
    return MemDatastore::Batch();
  }
  int made = 0;
  Error err = Error::New("no second batch");
};

TEST_F(MeasureTest, BatchFailsWhenTheBackendCannotBatch) {
  // The plain store offers no batching, so this failure comes from the wrapper; the two cases
  // below return the backend's own error.
  auto plain = Wrap(std::make_shared<PlainDatastore>(mem_));
  EXPECT_EQ(plain->Batch().error(), datastore::ErrBatchUnsupported());
  EXPECT_FALSE(plain->Close());

  mem_->batch_error = Error::New("no batch");
  // A suffix on the test's prefix gives this wrapper metric names of its own.
  auto m = New(prefix_ + ".mem", mem_);
  EXPECT_EQ(m->Batch().error(), mem_->batch_error);
  EXPECT_FALSE(m->Close());

  auto second = std::make_shared<SecondBatchFails>();
  auto s = New(prefix_ + ".second", second);
  EXPECT_EQ(s->Batch().error(), second->err);
  // Both backend batches were asked for, so the error did come from the second request.
  EXPECT_EQ(second->made, 2);
  EXPECT_FALSE(s->Close());
}

TEST_F(MeasureTest, BatchOfPutsOnlyCommitsOnlyThePutBatch) {
  auto m = Wrap(mem_);
  auto b = m->Batch();
  ASSERT_TRUE(b.ok());
  for (const char* k : {"a", "b", "c"}) EXPECT_FALSE((*b)->Put(NewKey(k), Value(std::string(k))));
  EXPECT_EQ(Recorded(".Put.size"), 3);
  EXPECT_EQ(Count(".Put.num"), -1);  // counted at commit
  ASSERT_FALSE((*b)->Commit());
  EXPECT_EQ(mem_->commits, 1);  // the empty delete batch is never committed
  EXPECT_EQ(mem_->size(), 3u);
  EXPECT_EQ(Count(".Put.num"), 3);
  EXPECT_EQ(Count(".Put.err"), -1);
  EXPECT_EQ(Count(".Delete.num"), -1);
  EXPECT_EQ(Recorded(".Put.latency"), 3);
  auto lat = reg().FindHistogram(prefix_ + ".Put.latency");
  // The commit time is averaged over the batch, so the lowest and highest recorded values agree
  // whatever the commit took.
  EXPECT_EQ(lat->ValueAtPercentile(0), lat->ValueAtPercentile(100));  // three equal values
  EXPECT_EQ(Recorded(".Delete.latency"), 0);

  // A second Commit applies both backend batches again and counts again.
  ASSERT_FALSE((*b)->Commit());
  // One more commit, not two, because the delete tally is still zero. The put tally is kept, so
  // the count goes from 3 to 6.
  EXPECT_EQ(mem_->commits, 2);
  EXPECT_EQ(Count(".Put.num"), 6);
  EXPECT_EQ(Recorded(".Put.latency"), 6);
  EXPECT_FALSE(m->Close());
}

TEST_F(MeasureTest, BatchCommitsDeletesBeforePuts) {
  auto m = Wrap(mem_);
  auto b = m->Batch();
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE((*b)->Put(NewKey("k"), Value(std::string("v"))));
  // Queued after the put of the same key, yet applied before it, since order across the two
  // backend batches is not kept.
  EXPECT_FALSE((*b)->Delete(NewKey("k")));
  ASSERT_FALSE((*b)->Commit());
  EXPECT_EQ(mem_->commits, 2);
  EXPECT_EQ(mem_->At("/k"), "v");  // the put came last
  EXPECT_EQ(Count(".Put.num"), 1);
  EXPECT_EQ(Count(".Delete.num"), 1);
  EXPECT_EQ(Recorded(".Delete.latency"), 1);

  ASSERT_FALSE((*b)->Commit());
  // Both tallies are nonzero, so each Commit makes two backend commits: 2 after the first, 4 after
  // the second.
  EXPECT_EQ(mem_->commits, 4);
  EXPECT_EQ(Count(".Put.num"), 2);
  EXPECT_EQ(Count(".Delete.num"), 2);
  EXPECT_FALSE(m->Close());
}

TEST_F(MeasureTest, FailedDeleteCommitLeavesPutsUncommitted) {
  auto m = Wrap(mem_);
  auto b = m->Batch();
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE((*b)->Put(NewKey("p"), Value(std::string("v"))));
  EXPECT_FALSE((*b)->Delete(NewKey("d1")));
  EXPECT_FALSE((*b)->Delete(NewKey("d2")));
  // Set after the batch is filled, so that the failure happens at commit and not while queuing.
  mem_->commit_error = Error::New("commit failed");
  EXPECT_EQ((*b)->Commit(), mem_->commit_error);
  // The store counts the failed delete commit too; a total of 1 shows that the put commit was not
  // tried.
  EXPECT_EQ(mem_->commits, 1);
  EXPECT_FALSE(mem_->Contains("/p"));
  EXPECT_EQ(Count(".Delete.num"), 2);
  EXPECT_EQ(Count(".Delete.err"), 1);  // once, not per delete
  // Both deletes are timed although their commit failed, and the put leaves neither a count nor a
  // latency.
  EXPECT_EQ(Recorded(".Delete.latency"), 2);
  EXPECT_EQ(Count(".Put.num"), -1);
  EXPECT_EQ(Recorded(".Put.latency"), 0);
  EXPECT_FALSE(m->Close());
}

TEST_F(MeasureTest, CloseRemovesTheMetricsAndClosesTheBackend) {
  auto m = Wrap(mem_);
  // One call of each operation brings all five .num counters into the registry, and the failing
  // ones add .err counters, so that Close has real entries to remove.
  EXPECT_FALSE(m->Put(NewKey("a"), Value(std::string("1"))));
  EXPECT_TRUE(m->Get(NewKey("zz")).error());
  ASSERT_TRUE(m->Has(NewKey("a")).ok());
  EXPECT_TRUE(m->Delete(NewKey("zz")));
  mem_->query_error = Error::New("no");
  EXPECT_TRUE(m->Query(query::Query()).error());
  ASSERT_EQ(Count(".Query.err"), 1);

  mem_->close_error = Error::New("close failed");
  // The metrics must be gone even though the backend's close fails, which the loop below checks.
  EXPECT_EQ(m->Close(), mem_->close_error);
  EXPECT_EQ(mem_->closes, 1);
  // The loop also asks for names that are not registered, such as .Has.size; those are absent in
  // either case.
  for (const char* op : {"Put", "Get", "Has", "Delete", "Query"}) {
    for (const char* kind : {".num", ".err", ".latency", ".size"}) {
      std::string name = prefix_ + "." + op + kind;
      EXPECT_FALSE(reg().HasCounter(name)) << name;
      EXPECT_EQ(reg().FindHistogram(name), nullptr) << name;
    }
  }
  for (const auto& [name, value] : reg().TakeSnapshot().Gauges) {
    // Searching backwards from position 0 can match only at the start, so a result other than 0
    // means the name does not begin with the prefix.
    EXPECT_NE(name.rfind(prefix_ + ".", 0), 0u) << name;  // no gauge left behind
  }

  // No guard against use after Close: calls still forward and count.
  EXPECT_FALSE(m->Put(NewKey("b"), Value(std::string("2"))));
  EXPECT_TRUE(mem_->Contains("/b"));
  // The counter comes back starting from zero: 1, not 2, as the put before Close is forgotten.
  EXPECT_EQ(Count(".Put.num"), 1);

  // The names are free again.
  auto again = New(prefix_, mem_);
  EXPECT_NE(reg().FindHistogram(prefix_ + ".Put.latency"), nullptr);
  mem_->close_error = Error();
  // The second wrapper uses the same names, so closing it also removes the .Put.num counter left
  // by the late put above.
  EXPECT_FALSE(again->Close());
}

TEST_F(MeasureTest, CloseOfAnUnclosableBackendSucceeds) {
  auto m = Wrap(std::make_shared<PlainDatastore>(mem_));
  EXPECT_FALSE(m->Close());
  // The plain store cannot be closed, and the store beneath it must not be closed in its place.
  EXPECT_EQ(mem_->closes, 0);
  EXPECT_EQ(reg().FindHistogram(prefix_ + ".Put.latency"), nullptr);
}

TEST_F(MeasureTest, SecondWrapperWithTheSamePrefixAborts) {
  // In this style the child process runs the test again from its start, so it registers the first
  // wrapper itself before the duplicate aborts it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = Wrap(mem_);
  EXPECT_DEATH(New(prefix_, mem_), "^" + prefix_ + "\\.Put\\.latency already exists\n");
  // The abort happened in the child, so this process still has its first wrapper open. Once that
  // is closed, the same prefix can be used again.
  EXPECT_FALSE(m->Close());
  auto m2 = New(prefix_, mem_);
  EXPECT_FALSE(m2->Close());
}

}  // namespace
}  // namespace vune::measure
