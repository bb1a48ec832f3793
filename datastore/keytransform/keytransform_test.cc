/*
 * Checks the key-transform wrapper against in-memory children, using a transform that adds and
 * removes "/x". The tests write through the wrapper and look in the child for the converted key,
 * or fill the child directly and read the listing through the wrapper. Both read paths, early
 * closing, error passing, batches and the aborts on absent arguments are covered.
 */
#include "datastore/keytransform/keytransform.h"

#include <gtest/gtest.h>

#include "datastore/namespace/namespace.h"
#include "datastore/testing/memds.h"

namespace vune::keytransform {
namespace {

using datastore::Key;
using datastore::NewKey;
using datastore::testing::DrainKeys;
using datastore::testing::MemDatastore;
using datastore::testing::PlainDatastore;
using datastore::testing::TakeKeys;

// Puts "/x" in front of every key and takes the first element off again.
std::shared_ptr<const KeyTransform> AddX() {
  // Converting "/a" gives "/x/a"; inverting drops the first two characters, giving "/a" again. The
  // inverse does not check for "/x", so the children listed in these tests hold only keys under
  // it.
  return std::make_shared<Pair>([](const Key& k) { return NewKey("/x" + k.String()); },
                                [](const Key& k) { return NewKey(k.String().substr(2)); });
}

TEST(KeyTransform, ConvertsKeysIntoTheChildAndInvertsListedKeys) {
  auto child = std::make_shared<MemDatastore>();
  auto ds = Wrap(child, AddX());
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the Put succeeded.
  ASSERT_FALSE(ds->Put(NewKey("/a"), std::string("1")));
  EXPECT_TRUE(child->Contains("/x/a"));
  auto v = ds->Get(NewKey("/a"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->bytes(), "1");
  EXPECT_TRUE(*ds->Has(NewKey("/a")));
  EXPECT_FALSE(*ds->Has(NewKey("/b")));
  EXPECT_TRUE(ds->Get(NewKey("/b")).error() == datastore::ErrNotFound());

  // The query prefix is read in the child's key space, not converted.
  query::Query q;
  // Were the prefix converted, it would become "/x/x" and "/x/a" would not match.
  q.Prefix = "/x";
  q.KeysOnly = true;
  child->extra_results.push_back(query::Result(Error::New("boom")));
  auto r = ds->Query(q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(DrainKeys(*r), (std::vector<std::string>{"/a", "ERR:boom"}));
  // Holds as soon as the drain ends, because the forwarding task closes the source before its
  // queue.
  EXPECT_TRUE((*r)->Process()->Closed().Fired());
  EXPECT_EQ((*r)->Query().Prefix, "/x");
  EXPECT_FALSE(ds->Delete(NewKey("/a")));
  // The second Delete reaches the child with the same converted key, and its not-found error comes
  // back unchanged.
  EXPECT_TRUE(ds->Delete(NewKey("/a")) == datastore::ErrNotFound());
}

// The listing of a child whose stream is made on demand, read with Take
// (the keys are produced and inverted on the reader's thread) and through
// Next() (the forwarding task): the same results, and the end only once the
// shared process has closed.
TEST(KeyTransform, ListingOfAnOnDemandChildThroughBothReadPaths) {
  for (bool take : {true, false}) {
    auto child = std::make_shared<MemDatastore>();
    child->on_demand = true;
    for (const char* k : {"/x/a", "/x/b", "/x/c"})
      ASSERT_FALSE(child->Put(NewKey(k), std::string("v")));
    // The error result has no key to invert and must arrive after the three entries, untouched.
    child->extra_results.push_back(query::Result(Error::New("boom")));
    auto ds = Wrap(child, AddX());
    query::Query q;
    q.KeysOnly = true;
    auto r = ds->Query(q);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(take ? TakeKeys(*r) : DrainKeys(*r),
              (std::vector<std::string>{"/a", "/b", "/c", "ERR:boom"}))
        << take;
    EXPECT_TRUE((*r)->Process()->Closed().Fired()) << take;
    // Closing again after the end has already closed the stream reports no error.
    EXPECT_FALSE((*r)->Close());
  }
}

TEST(KeyTransform, ClosingAnOnDemandListingEndsIt) {
  auto child = std::make_shared<MemDatastore>();
  child->on_demand = true;
  // Many more keys than the test reads, so the listing is still unfinished when it is stopped and
  // then closed.
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(child->Put(NewKey("/x/k" + std::to_string(i)), std::string("v")));
  }
  auto ds = Wrap(child, AddX());
  auto r = ds->Query(query::Query{});
  ASSERT_TRUE(r.ok());
  query::Result x;
  ASSERT_EQ((*r)->Take(&x, nullptr), query::TakeStatus::kResult);
  EXPECT_EQ(x.Key, "/k0");
  chan::Signal stop;
  // A fired stop signal only gives up the current wait: Take returns kStopped and the stream stays
  // open, as the unfired Closing signal shows.
  stop.Fire();
  EXPECT_EQ((*r)->Take(&x, &stop), query::TakeStatus::kStopped);
  EXPECT_FALSE((*r)->Process()->Closing().Fired());
  EXPECT_FALSE((*r)->Close());
  EXPECT_TRUE((*r)->Process()->Closed().Fired());
  // After Close the end is reported although 299 keys were never read.
  EXPECT_EQ((*r)->Take(&x, nullptr), query::TakeStatus::kEnd);
}

TEST(KeyTransform, ChildErrorsPassThrough) {
  auto child = std::make_shared<MemDatastore>();
  child->query_error = Error::New("refused");
  auto ds = Wrap(child, AddX());
  auto r = ds->Query(query::Query{});
  ASSERT_FALSE(r.ok());
  // The wrapper returns the child's error before it builds any derived stream.
  EXPECT_TRUE(r.error() == child->query_error);
}

TEST(KeyTransform, CloseAndBatchDependOnTheChild) {
  auto mem = std::make_shared<MemDatastore>();
  // Hides the store behind a child that offers neither Close nor Batch, while mem stays reachable
  // for the second half of the test.
  auto plain = Wrap(std::make_shared<PlainDatastore>(mem), AddX());
  EXPECT_FALSE(plain->Close());  // child offers no Close: nothing, no error
  EXPECT_TRUE(plain->Batch().error() == datastore::ErrBatchUnsupported());
  EXPECT_EQ(plain->Children().size(), 1u);

  auto ds = Wrap(mem, AddX());
  mem->close_error = Error::New("close failed");
  EXPECT_TRUE(ds->Close() == mem->close_error);
  // Exactly one: the earlier Close through the plain child never reached mem.
  EXPECT_EQ(mem->closes, 1);

  auto b = ds->Batch();
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE((*b)->Put(NewKey("/k"), std::string("v")));
  // The batch records the key already converted, but the child shows nothing until Commit.
  EXPECT_FALSE(mem->Contains("/x/k"));
  ASSERT_FALSE((*b)->Commit());
  EXPECT_EQ(mem->At("/x/k"), "v");
}

TEST(KeyTransformDeathTest, WrapRefusesAbsentArguments) {
  // With both arguments absent the message names the transform, which pins the order of the two
  // checks.
  EXPECT_DEATH(Wrap(nullptr, nullptr), "t \\(KeyTransform\\) is nil");
  EXPECT_DEATH(Wrap(nullptr, AddX()), "child \\(ds.Datastore\\) is nil");
}

}  // namespace
}  // namespace vune::keytransform
