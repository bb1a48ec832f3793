#include "datastore/namespace/namespace.h"

#include <gtest/gtest.h>

#include "datastore/testing/memds.h"

namespace vune::dsnamespace {
namespace {

using datastore::NewKey;
using datastore::testing::DrainKeys;
using datastore::testing::MemDatastore;
using datastore::testing::TakeKeys;

query::Query KeysOnly(std::string prefix) {
  query::Query q;
  q.Prefix = std::move(prefix);
  q.KeysOnly = true;
  return q;
}

TEST(Namespace, KeysGetThePrefixInTheChild) {
  auto child = std::make_shared<MemDatastore>();
  auto ns = Wrap(child, NewKey("/blocks"));
  ASSERT_FALSE(ns->Put(NewKey("/ABC"), std::string("v")));
  EXPECT_TRUE(child->Contains("/blocks/ABC"));
  EXPECT_EQ(ns->Get(NewKey("/ABC"))->bytes(), "v");
  EXPECT_TRUE(*ns->Has(NewKey("/ABC")));
  EXPECT_EQ(ns->ConvertKey(NewKey("/ABC")).String(), "/blocks/ABC");
  EXPECT_EQ(ns->InvertKey(NewKey("/blocks/ABC")).String(), "/ABC");
  auto b = ns->Batch();
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE((*b)->Put(NewKey("/DEF"), std::string("w")));
  ASSERT_FALSE((*b)->Commit());
  EXPECT_TRUE(child->Contains("/blocks/DEF"));
}

TEST(Namespace, ListingKeepsOnlyKeysUnderThePrefixStripped) {
  // A child listing through a queue read through Next(), and one made on
  // demand read with Take (the dropping happens on the reader's thread) and
  // through Next().
  const struct {
    bool on_demand;
    bool take;
  } modes[] = {{false, false}, {true, true}, {true, false}};
  for (const auto& m : modes) {
    SCOPED_TRACE(::testing::Message() << "on_demand " << m.on_demand << " take " << m.take);
    auto child = std::make_shared<MemDatastore>();
    child->on_demand = m.on_demand;
    for (const char* k : {"/blocks", "/blocks/ABC", "/blocksX/1", "/local/pins", "/a"}) {
      ASSERT_FALSE(child->Put(NewKey(k), std::string("v")));
    }
    child->extra_results.push_back(query::Result(Error::New("walk broke")));
    auto ns = Wrap(child, NewKey("/blocks"));
    auto read = [&](const query::ResultsPtr& r) { return m.take ? TakeKeys(r) : DrainKeys(r); };
    // An empty query prefix lists the whole child; only keys under the
    // prefix pass, stripped (a text-prefix test, so /blocksX/1 becomes
    // /X/1); the prefix key itself is dropped; the error result passes in
    // its place.
    auto r = ns->Query(KeysOnly(""));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(read(*r), (std::vector<std::string>{"/ABC", "/X/1", "ERR:walk broke"}));
    EXPECT_TRUE((*r)->Process()->Closed().Fired());
    // The query is passed on unchanged: the child sees the prefix /blocks.
    r = ns->Query(KeysOnly("/local"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(read(*r), (std::vector<std::string>{"ERR:walk broke"}));
  }
}

TEST(Namespace, RootPrefixDropsOnlyTheRootKey) {
  auto child = std::make_shared<MemDatastore>();
  ASSERT_FALSE(child->Put(NewKey("/a/b"), std::string("v")));
  child->extra_results.emplace_back("/", query::Value());
  auto ns = Wrap(child, NewKey("/"));
  auto r = ns->Query(KeysOnly(""));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(DrainKeys(*r), (std::vector<std::string>{"/a/b"}));
}

TEST(NamespaceDeathTest, MisuseAborts) {
  EXPECT_DEATH(Wrap(nullptr, NewKey("/x")), "child \\(ds.Datastore\\) is nil");
  auto t = PrefixTransform(NewKey("/blocks"));
  EXPECT_DEATH(t->InvertKey(NewKey("/other")), "expected prefix not found");
}

}  // namespace
}  // namespace vune::dsnamespace
