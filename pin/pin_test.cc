/*
 * Drives the pinner through its public interface on a store made afresh for each test, and checks
 * results, exact error texts and the number of node reads. The fixture writes a pin state under
 * "/local/pins" with the pin-set writer, LoadPinner turns it into a pinner, and a test then pins,
 * queries or flushes, often loading a second pinner to compare. Damaged states are built by
 * storing nodes under identifiers they do not hash to. An Error converts to true when it is set,
 * so EXPECT_FALSE around a call means that the call succeeded.
 */
#include "pin/pin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "multihash/multihash.h"
#include "pin/set.h"
#include "pin/test_util.h"

namespace vune::pin {
namespace {

using testing::IdOf;
using testing::Ids;
using testing::SetNode;
using testing::SortedBytes;
using testing::Store;

// A datastore whose reads give a value that is not a byte string.
class OtherValueStore final : public datastore::Datastore {
 public:
  Error Delete(const datastore::Key&) override { return Error(); }
  // The read itself succeeds, so a load gets past the failed-read error and stops at the check
  // that the value is a byte string.
  Result<datastore::Value> Get(const datastore::Key&) override {
    return datastore::Value::Other("a number");
  }
  Result<bool> Has(const datastore::Key&) override { return true; }
  Error Put(const datastore::Key&, datastore::Value) override { return Error(); }
  Result<query::ResultsPtr> Query(query::Query) override { return Error::New("no listing"); }
};

// Forwards to a DAG service and keeps the context of every Get, with whether
// it was already done when the call came.
class ContextRecordingDag final : public testing::ForwardingDag {
 public:
  using ForwardingDag::ForwardingDag;

  // ctx is copied into the list and asked for its state before it is moved into the forwarded
  // call; after the move it could no longer be used here.
  Result<merkledag::NodePtr> Get(chan::ContextPtr ctx, const cid::Cid& c) override {
    contexts.push_back(ctx);
    done_on_entry += static_cast<bool>(ctx->Err());
    return ForwardingDag::Get(std::move(ctx), c);
  }

  // Shared ownership keeps each context alive after the load has returned, so a test can still ask
  // how it ended.
  std::vector<chan::ContextPtr> contexts;
  int done_on_entry = 0;
};

// A node without links. Equal data gives an equal identifier, so distinct nodes in one test need
// distinct text.
merkledag::NodePtr DataNode(const std::string& data) {
  auto n = std::make_shared<merkledag::Node>();
  n->SetData(data);
  return n;
}

// Links are named c0, c1 and so on in the order of children, which is also the order the searches
// follow. A link needs only the child's identifier, so a child that was never stored can be
// linked, and nothing is stored here.
merkledag::NodePtr LinkingNode(const std::string& data,
                               const std::vector<merkledag::NodePtr>& children) {
  auto n = DataNode(data);
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_FALSE(n->AddNodeLink("c" + std::to_string(i), children[i]));
  }
  return n;
}

class PinnerTest : public ::testing::Test {
 protected:
  // Writes a pin state the way Flush does and records its root in d.
  cid::Cid WriteState(datastore::Datastore& d, const std::vector<cid::Cid>& recursive,
                      const std::vector<cid::Cid>& direct) {
    // Only the top node of each set is needed here, so the identifiers reported to the observer
    // are dropped.
    const keyObserver ignore = [](const cid::Cid&) {};
    Result<merkledag::NodePtr> dn = storeSet(ctx, *store.dag, direct, ignore);
    Result<merkledag::NodePtr> rn = storeSet(ctx, *store.dag, recursive, ignore);
    EXPECT_TRUE(dn.ok() && rn.ok());
    auto root = std::make_shared<merkledag::Node>();
    // The loader finds the two sets by these link names; the root carries no data of its own.
    EXPECT_FALSE(root->AddNodeLink("direct", *dn));
    EXPECT_FALSE(root->AddNodeLink("recursive", *rn));
    // The empty node is part of the stored state, as it is after a Flush.
    store.Add(std::make_shared<merkledag::Node>());
    cid::Cid k = store.Add(root);
    // The value is the binary identifier, not its text form. The put replaces the root recorded
    // before, if there was one.
    EXPECT_FALSE(d.Put(pinDatastoreKey(), datastore::Value(k.Bytes())));
    return k;
  }

  // A pinner over an empty pin state; the counting service is its dserv.
  PinnerPtr EmptyPinner() {
    // The root is an internal pin of the loaded pinner, which gives tests a known identifier for
    // that kind.
    root_id = WriteState(*store.ds, {}, {});
    // Pin-state reads go through store.dag and graph reads through store.counting, so the load
    // adds nothing to the read count.
    Result<PinnerPtr> p = LoadPinner(store.ds, store.counting, store.dag);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }

  // Loads with one service in both roles and returns the error text. A load that succeeds is
  // reported and gives "", so the caller's comparison fails too and error() is not called on a
  // good result.
  std::string LoadError(std::shared_ptr<datastore::Datastore> d) {
    Result<PinnerPtr> p = LoadPinner(std::move(d), store.dag, store.dag);
    EXPECT_FALSE(p.ok());
    return p.ok() ? "" : p.error().message();
  }

  Store store;
  chan::ContextPtr ctx = chan::Background();
  // Set by EmptyPinner only; undefined in tests that write their state in another way.
  cid::Cid root_id;
};

// Each step repairs what stopped the one before, so the load gets one stage further: no key, a
// value of the wrong type, undecodable bytes, an absent root, a missing link, a malformed set
// node. Each put overwrites the last value.
TEST_F(PinnerTest, LoadPinnerFailures) {
  EXPECT_EQ(LoadError(store.ds), "cannot load pin state: datastore: key not found");
  EXPECT_EQ(LoadError(std::make_shared<OtherValueStore>()),
            "cannot load pin state: /local/pins was not bytes");

  ASSERT_FALSE(store.ds->Put(pinDatastoreKey(), datastore::Value(std::string("garbage"))));
  // The decoder's error is passed on without a prefix, so the expected text is taken from the
  // decoder itself.
  EXPECT_EQ(LoadError(store.ds), cid::Cast("garbage").error().message());

  // A well-formed identifier under which no node is stored: decoding succeeds and the root read
  // fails.
  ASSERT_FALSE(store.ds->Put(pinDatastoreKey(), datastore::Value(IdOf("absent").Bytes())));
  EXPECT_EQ(LoadError(store.ds), "cannot find pinning root object: merkledag: not found");

  const cid::Cid empty_set = store.Add(*storeSet(ctx, *store.dag, {}, [](const cid::Cid&) {}));
  // PutRoot takes the recursive set first, then the direct set; an undefined identifier leaves
  // that link out of the root.
  store.PutRoot(cid::Cid(), empty_set);
  EXPECT_EQ(LoadError(store.ds), "cannot load recursive pins: no link by that name");
  store.PutRoot(empty_set, cid::Cid());
  EXPECT_EQ(LoadError(store.ds), "cannot load direct pins: no link by that name");

  // A bad header in a bucket child.
  const cid::Cid bad = store.Add(DataNode("\x80"));
  // The top node is well formed and only its child is not, so this shows that an error from deeper
  // in the set gets the same prefix. SetNode takes the fanout, the bucket links and the items.
  const cid::Cid top = store.Add(SetNode(1, {bad.hash()}, {}));
  store.PutRoot(top, empty_set);
  EXPECT_EQ(LoadError(store.ds), "cannot load recursive pins: invalid Set header length");
}

TEST_F(PinnerTest, LoadReadsUnderOneContextCancelledOnTheWayOut) {
  // 9000 members are enough to spill into bucket children, while 2 fit into the top node of their
  // set.
  WriteState(*store.ds, Ids(9000, "r"), Ids(2, "d"));
  auto recording = std::make_shared<ContextRecordingDag>(store.dag);
  ASSERT_TRUE(LoadPinner(store.ds, store.dag, recording).ok());
  // The root, both top nodes and the 256 bucket children of the big set.
  ASSERT_EQ(recording->contexts.size(), 1u + 2 + 256);
  for (const auto& c : recording->contexts) EXPECT_EQ(c, recording->contexts[0]);
  EXPECT_NE(recording->contexts[0], chan::Background());
  // The context must stay live until the last read; a load that cancelled it early would be
  // counted here.
  EXPECT_EQ(recording->done_on_entry, 0);
  // Cancelled by the load itself, not by its deadline.
  EXPECT_TRUE(recording->contexts[0]->Err() == chan::ErrCanceled());

  // A failed load cancels it too.
  store.PutRoot(IdOf("absent"), IdOf("absent"));
  // Drops the contexts of the first load, which are cancelled already and would make the check
  // below pass by themselves.
  recording->contexts.clear();
  EXPECT_FALSE(LoadPinner(store.ds, store.dag, recording).ok());
  ASSERT_FALSE(recording->contexts.empty());
  EXPECT_TRUE(recording->contexts.back()->Err() == chan::ErrCanceled());
}

TEST_F(PinnerTest, CyclicPinSetFailsTheLoad) {
  // A set node stored under the identifier its own bucket link names:
  // possible only in a damaged store, where nothing checks hashes.
  const cid::Cid loop = IdOf("loop");
  // The bytes are stored under loop although they hash to something else. Hashed content cannot
  // name its own identifier, so a cycle can't be made with store.Add.
  store.PutRaw(loop, SetNode(1, {loop.hash()}, {IdOf("item").hash()})->RawData());
  const cid::Cid empty_set = store.Add(*storeSet(ctx, *store.dag, {}, [](const cid::Cid&) {}));
  const std::string cycle = "pin set cycle: " + loop.String() + " links back to one of its ancestors";

  // The same damaged node serves as the recursive set and then as the direct set; only the prefix
  // of the error differs.
  store.PutRoot(loop, empty_set);
  EXPECT_EQ(LoadError(store.ds), "cannot load recursive pins: " + cycle);
  store.PutRoot(empty_set, loop);
  EXPECT_EQ(LoadError(store.ds), "cannot load direct pins: " + cycle);
}

TEST_F(PinnerTest, FlushedEmptyStateLoadsBack) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Flush());
  Result<datastore::Value> v = store.ds->Get(pinDatastoreKey());
  ASSERT_TRUE(v.ok());
  // 34 bytes are one byte of hash code, one byte of length and a 32-byte digest.
  EXPECT_EQ(v->bytes().size(), 34u);  // a version-0 SHA2-256 multihash
  ASSERT_TRUE(store.dag->Get(ctx, emptyKey()).ok());  // Flush stored the empty node

  Result<PinnerPtr> again = LoadPinner(store.ds, store.dag, store.dag);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE((*again)->RecursiveKeys().empty());
  EXPECT_TRUE((*again)->DirectKeys().empty());
  // The root, two top nodes (different seeds) and the empty node.
  std::vector<cid::Cid> internal = (*again)->InternalPins();
  EXPECT_EQ(internal.size(), 4u);
  const cid::Cid root = *cid::Cast(v->bytes());
  Result<merkledag::NodePtr> root_node = store.dag->Get(ctx, root);
  ASSERT_TRUE(root_node.ok());
  ASSERT_EQ((*root_node)->Links.size(), 2u);
  EXPECT_EQ((*root_node)->Links[0].Name, "direct");
  EXPECT_EQ((*root_node)->Links[1].Name, "recursive");
  EXPECT_NE((*root_node)->Links[0].Hash, (*root_node)->Links[1].Hash);
  // A link holds a bare multihash, so it is wrapped as a version-0 identifier before it can be
  // compared with the internal pins.
  std::vector<cid::Cid> want{root, emptyKey(), cid::NewV0((*root_node)->Links[0].Hash),
                             cid::NewV0((*root_node)->Links[1].Hash)};
  EXPECT_EQ(SortedBytes(internal), SortedBytes(want));
  // Flush replaced the internal set of p, so the pinner that wrote the state and the one that read
  // it must name the same objects.
  EXPECT_EQ(SortedBytes((*again)->InternalPins()), SortedBytes(p->InternalPins()));
}

TEST_F(PinnerTest, FlushWritesBothSetsBack) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  std::vector<cid::Cid> recursive = Ids(9000, "r"), direct = Ids(5, "d");
  for (const auto& c : recursive) p->PinWithMode(c, Recursive);
  for (const auto& c : direct) p->PinWithMode(c, Direct);
  // A member that does not parse back as an identifier is neither listed
  // nor written.
  const cid::Cid sha1 = cid::NewV0(*multihash::Sum("x", multihash::SHA1, -1));
  p->PinWithMode(sha1, Direct);
  EXPECT_EQ(SortedBytes(p->DirectKeys()), SortedBytes(direct));
  ASSERT_FALSE(p->Flush());

  Result<PinnerPtr> again = LoadPinner(store.ds, store.dag, store.dag);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(SortedBytes((*again)->RecursiveKeys()), SortedBytes(recursive));
  EXPECT_EQ(SortedBytes((*again)->DirectKeys()), SortedBytes(direct));
  EXPECT_EQ(SortedBytes((*again)->InternalPins()), SortedBytes(p->InternalPins()));
  // Root, 2 top nodes, the empty node and the bucket children of the big set.
  EXPECT_GT(p->InternalPins().size(), 4u);
}

TEST_F(PinnerTest, FailedFlushKeepsTheOldState) {
  // The pin root lives in a datastore of its own while the objects go to store.ds, so a failure
  // can be injected into either write alone.
  auto pins = std::make_shared<datastore::testing::MemDatastore>();
  WriteState(*pins, {IdOf("r")}, {});
  Result<PinnerPtr> p = LoadPinner(pins, store.dag, store.dag);
  ASSERT_TRUE(p.ok());
  const std::string old_root = pins->At(pinDatastoreKey().String());
  const std::vector<std::string> old_internal = SortedBytes((*p)->InternalPins());
  (*p)->PinWithMode(IdOf("d"), Direct);

  // The set objects and the new root are stored without trouble here; only the final put of
  // "/local/pins" fails, so the old root must stay recorded.
  pins->put_error = Error::New("disk full");
  EXPECT_EQ((*p)->Flush().message(), "cannot store pin state: disk full");
  EXPECT_EQ(pins->At(pinDatastoreKey().String()), old_root);
  EXPECT_EQ(SortedBytes((*p)->InternalPins()), old_internal);

  // A failed object write comes back unchanged.
  pins->put_error = Error();
  // Now the failure comes earlier, at the pin objects, and the error carries no "cannot store pin
  // state" prefix.
  store.ds->put_error = Error::New("blocks full");
  EXPECT_TRUE((*p)->Flush() == store.ds->put_error);
  EXPECT_EQ(SortedBytes((*p)->InternalPins()), old_internal);
  // The direct pin added after the load is still held in memory after both failures, so a later
  // Flush could write it.
  EXPECT_EQ((*p)->DirectKeys().size(), 1u);
}

TEST_F(PinnerTest, DeepPinSetLoadsCompletely) {
  // 100,000 nested set nodes, each holding one item and one bucket child.
  constexpr size_t kDepth = 100000;
  std::vector<cid::Cid> items = Ids(kDepth, "deep");
  // Built from the innermost node outwards, because a parent needs the identifier of its child.
  // The innermost node holds the last item.
  cid::Cid next = store.Add(SetNode(0, {}, {items[kDepth - 1].hash()}));
  // The test comes before the decrement, so the body runs with i from 99,998 down to 0 and never
  // sees a wrapped unsigned value. After the loop, next is the outermost node.
  for (size_t i = kDepth - 1; i-- > 0;) next = store.Add(SetNode(1, {next.hash()}, {items[i].hash()}));
  store.PutRoot(next, store.Add(*storeSet(ctx, *store.dag, {}, [](const cid::Cid&) {})));

  Result<PinnerPtr> p = LoadPinner(store.ds, store.dag, store.dag);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(SortedBytes((*p)->RecursiveKeys()), SortedBytes(items));
}

TEST_F(PinnerTest, SharedBucketChildrenAreReadOnce) {
  // 60 levels, each linking the next level from two buckets: 2^60 paths.
  constexpr size_t kLevels = 60;
  // One item for each of the 60 linking levels and one for the leaf, 61 in all.
  std::vector<cid::Cid> items = Ids(kLevels + 1, "level");
  cid::Cid next = store.Add(SetNode(0, {}, {items[kLevels].hash()}));
  for (size_t i = kLevels; i-- > 0;) {
    // Both buckets name the same child, so each level doubles the number of paths but adds only
    // one node.
    next = store.Add(SetNode(2, {next.hash(), next.hash()}, {items[i].hash()}));
  }
  const cid::Cid empty_set = store.Add(*storeSet(ctx, *store.dag, {}, [](const cid::Cid&) {}));
  store.PutRoot(next, empty_set);

  Result<PinnerPtr> p = LoadPinner(store.ds, store.dag, store.counting);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(SortedBytes((*p)->RecursiveKeys()), SortedBytes(items));
  // The root, 61 set nodes and the empty direct set: each read once.
  EXPECT_EQ(store.counting->gets.load(), 1 + 61 + 1);
  // Root, 61 set nodes, the direct top node and the empty node.
  EXPECT_EQ((*p)->InternalPins().size(), 1u + 61 + 1 + 1);
}

TEST_F(PinnerTest, PinQueriesAndUnpin) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  // Builds the chain r, a, b, in which b lies two links below the pinned root.
  auto b = DataNode("b");
  auto a = LinkingNode("a", {b});
  auto r = LinkingNode("r", {a});
  const cid::Cid bc = store.Add(b), ac = store.Add(a), rc = store.Add(r);

  ASSERT_FALSE(p->Pin(ctx, r, true));
  EXPECT_EQ(SortedBytes(p->RecursiveKeys()), SortedBytes({rc}));

  // One query with its full answer; reason is empty in exactly the rows where pinned is false.
  struct Case {
    cid::Cid c;
    PinMode mode;
    std::string reason;
    bool pinned;
  };
  // The rows for rc show that a root does not lie below itself: mode 2 says no, while Any finds it
  // in the recursive set before a search is needed.
  const std::vector<Case> cases = {
      {bc, Any, rc.String(), true},     {bc, Indirect, rc.String(), true},
      {bc, Recursive, "", false},       {rc, Recursive, "recursive", true},
      {rc, Indirect, "", false},        {rc, Any, "recursive", true},
      {root_id, Any, "internal", true}, {root_id, Internal, "internal", true},
      {IdOf("u"), Any, "", false},      {IdOf("u"), Direct, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.c.String() + " mode " + std::to_string(tc.mode));
    Result<PinState> st = p->IsPinnedWithType(tc.c, tc.mode);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->reason, tc.reason);
    EXPECT_EQ(st->pinned, tc.pinned);
  }
  Result<PinState> st = p->IsPinned(ac);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->reason, rc.String());
  // NotPinned is an answer and not a query, so it is refused as a mode.
  st = p->IsPinnedWithType(bc, NotPinned);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Invalid Pin Mode '4', must be one of {1, 2, 0, 3, 5}");

  // The recursive flag does not help here: b has no pin of its own, and the message names the root
  // that holds it.
  EXPECT_EQ(p->Unpin(ctx, bc, true).message(),
            bc.String() + " is pinned indirectly under " + rc.String());
  EXPECT_EQ(p->Unpin(ctx, root_id, true).message(),
            root_id.String() + " is pinned indirectly under internal");
  // Both refusals leave the recursive pin in place, which is why the Unpin after them still
  // succeeds.
  EXPECT_EQ(p->Unpin(ctx, rc, false).message(), rc.String() + " is pinned recursively");
  EXPECT_EQ(p->Pin(ctx, r, false).message(), rc.String() + " already pinned recursively");
  ASSERT_FALSE(p->Unpin(ctx, rc, true));
  EXPECT_TRUE(p->RecursiveKeys().empty());
  // The pin is gone and nothing else holds r, so a second removal reports that it is not pinned.
  EXPECT_TRUE(p->Unpin(ctx, rc, true) == ErrNotPinned());

  ASSERT_FALSE(p->Pin(ctx, b, false));
  ASSERT_FALSE(p->Pin(ctx, b, false));  // already direct: no change
  EXPECT_EQ(SortedBytes(p->DirectKeys()), SortedBytes({bc}));
  ASSERT_FALSE(p->Unpin(ctx, bc, true));  // a direct pin goes whatever the flag
  EXPECT_TRUE(p->DirectKeys().empty());

  // Pinning something not stored fails with the DAG service's error.
  EXPECT_TRUE(p->Pin(ctx, DataNode("absent"), false) == merkledag::ErrNotFound());
}

TEST_F(PinnerTest, RecursivePinReplacesDirectPinOnlyWhenTheGraphIsComplete) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  auto missing = DataNode("never stored");
  // The link records the identifier of the missing child; m itself can be stored and read.
  auto m = LinkingNode("m", {missing});
  const cid::Cid mc = store.Add(m);
  ASSERT_FALSE(p->Pin(ctx, m, false));  // reads m alone
  // Here EXPECT_TRUE expects an error. The graph is read before the sets change, so the direct pin
  // must survive and no recursive pin may appear.
  EXPECT_TRUE(p->Pin(ctx, m, true));    // its child is absent
  EXPECT_EQ(SortedBytes(p->DirectKeys()), SortedBytes({mc}));
  EXPECT_TRUE(p->RecursiveKeys().empty());

  // With the child present the same call succeeds, and the pin moves from the direct set to the
  // recursive one.
  store.Add(missing);
  ASSERT_FALSE(p->Pin(ctx, m, true));
  EXPECT_TRUE(p->DirectKeys().empty());
  EXPECT_EQ(SortedBytes(p->RecursiveKeys()), SortedBytes({mc}));

  // Already recursive: nothing is read.
  store.counting->gets = 0;
  ASSERT_FALSE(p->Pin(ctx, m, true));
  EXPECT_EQ(store.counting->gets.load(), 0);
}

TEST_F(PinnerTest, CheckIfPinnedAnswersInOrder) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  auto b = DataNode("b");
  auto a = LinkingNode("a", {b});
  auto r = LinkingNode("r", {a});
  auto d = DataNode("d");
  const cid::Cid bc = store.Add(b), rc = store.Add(r), dc = store.Add(d);
  store.Add(a);
  ASSERT_FALSE(p->Pin(ctx, r, true));
  ASSERT_FALSE(p->Pin(ctx, d, false));
  // The multihash of b behind a two-byte version-1 prefix: the same content under a different
  // identifier.
  const cid::Cid b_v1 = *cid::Cast(std::string("\x01\x70", 2) + bc.hash().bytes());
  const cid::Cid unknown = IdOf("unknown");

  Result<std::vector<Pinned>> got = p->CheckIfPinned({dc, b_v1, rc, bc, root_id, unknown, dc});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 7u);
  // The set members come first in input order, with dc twice as it was given twice; b, found below
  // r, follows although it was given before root_id.
  const std::vector<std::pair<cid::Cid, PinMode>> head = {
      {dc, Direct}, {rc, Recursive}, {root_id, Internal}, {dc, Direct}, {bc, Indirect}};
  for (size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ((*got)[i].Key, head[i].first) << i;
    EXPECT_EQ((*got)[i].Mode, head[i].second) << i;
  }
  EXPECT_EQ((*got)[4].Via, rc);
  std::vector<cid::Cid> rest{(*got)[5].Key, (*got)[6].Key};
  // The remaining identifiers have no fixed order, so they are compared as sorted bytes.
  EXPECT_EQ(SortedBytes(rest), SortedBytes({b_v1, unknown}));  // a version-1 id is never found
  EXPECT_EQ((*got)[5].Mode, NotPinned);
  EXPECT_EQ((*got)[6].Mode, NotPinned);

  // Answered from the sets alone: the first root is still walked down its
  // first links (r, a, b).
  store.counting->gets = 0;
  got = p->CheckIfPinned({dc});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(store.counting->gets.load(), 3);
}

TEST_F(PinnerTest, SearchesStopAtTheFirstAnswer) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  // r links a (a leaf) before x, which links y.
  auto a = DataNode("a"), y = DataNode("y");
  auto x = LinkingNode("x", {y});
  // The order of the links matters: a comes first, so a search for it can end before it reaches x.
  auto r = LinkingNode("r", {a, x});
  const cid::Cid ac = store.Add(a), rc = store.Add(r);
  store.Add(x);
  store.Add(y);
  p->PinWithMode(rc, Recursive);

  // hasChild matches a's link in r's list: only r is read.
  store.counting->gets = 0;
  Result<PinState> st = p->IsPinnedWithType(ac, Indirect);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->reason, rc.String());
  // The match is made on the link, so a itself need not be read.
  EXPECT_EQ(store.counting->gets.load(), 1);

  // CheckIfPinned finishes a's subtree, then stops: x and y are not read.
  store.counting->gets = 0;
  Result<std::vector<Pinned>> got = p->CheckIfPinned({ac});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Mode, Indirect);
  EXPECT_EQ((*got)[0].Via, rc);
  // The reads are r and a. One more or less would mean that the search stops at a different point.
  EXPECT_EQ(store.counting->gets.load(), 2);

  // Not found: every path is searched (r, a, x, y).
  store.counting->gets = 0;
  got = p->CheckIfPinned({IdOf("elsewhere")});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0].Mode, NotPinned);
  EXPECT_EQ(store.counting->gets.load(), 4);
}

TEST_F(PinnerTest, SearchesReportBrokenGraphs) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  // A recursive pin whose child is absent: every search below it fails.
  auto m = LinkingNode("m", {DataNode("never stored")});
  // PinWithMode reads nothing, so it can set up a pin with an incomplete graph, which Pin would
  // refuse.
  p->PinWithMode(store.Add(m), Recursive);
  EXPECT_TRUE(p->IsPinned(IdOf("u")).error() == merkledag::ErrNotFound());
  EXPECT_TRUE(p->CheckIfPinned({IdOf("u")}).error() == merkledag::ErrNotFound());
  // Unpin has to search below the roots to tell "not pinned" from "pinned indirectly", so it meets
  // the same missing node.
  EXPECT_TRUE(p->Unpin(ctx, IdOf("u"), false) == merkledag::ErrNotFound());
  // Takes the broken root away; otherwise its read error could hide the cycle error expected
  // below.
  p->RemovePinWithMode(m->Cid(), Recursive);

  // Nodes stored under identifiers they do not hash to, linking in a loop.
  const cid::Cid x = IdOf("x-id"), y = IdOf("y-id");
  auto xn = DataNode("x");
  // x links y and y links x. Each link uses the identifier the other is stored under, not the hash
  // of its content.
  xn->Links.push_back(Store::LinkTo(y.hash(), 0));
  auto yn = DataNode("y");
  yn->Links.push_back(Store::LinkTo(x.hash(), 0));
  store.PutRaw(x, xn->RawData());
  store.PutRaw(y, yn->RawData());
  p->PinWithMode(x, Recursive);
  // The walk goes from x to y and meets the link back to x while x is still on the path, so the
  // message names x.
  const std::string cycle = "DAG cycle: " + x.String() + " links back to one of its ancestors";
  EXPECT_EQ(p->IsPinned(IdOf("u")).error().message(), cycle);
  EXPECT_EQ(p->CheckIfPinned({IdOf("u")}).error().message(), cycle);
  // The search stops at a match before it would meet the loop.
  Result<PinState> st = p->IsPinned(y);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->reason, x.String());
}

TEST_F(PinnerTest, DeepGraphSearchUsesNoCallStack) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  constexpr int kDepth = 100000;
  auto leaf = DataNode("leaf");
  const cid::Cid leaf_id = store.Add(leaf);
  merkledag::NodePtr top = leaf;
  // Each round stores a node that links the one before, so the leaf ends up 100,000 links below
  // top.
  for (int i = 0; i < kDepth; ++i) {
    top = LinkingNode("level" + std::to_string(i), {top});
    store.Add(top);
  }
  // Sets the pin without reading the graph, so the deep walks are those of the two queries below.
  p->PinWithMode(top->Cid(), Recursive);
  Result<PinState> st = p->IsPinned(leaf_id);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->reason, top->Cid().String());
  // A second check is needed because CheckIfPinned counts reads differently from IsPinned and so
  // shows its own walk here.
  Result<std::vector<Pinned>> got = p->CheckIfPinned({leaf_id});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0].Mode, Indirect);
}

TEST_F(PinnerTest, PinWithModeAndPinnedText) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  const cid::Cid c = IdOf("c");
  // Only modes 0 and 1 change a set; this call must have no effect.
  p->PinWithMode(c, Indirect);
  EXPECT_TRUE(p->RecursiveKeys().empty());
  EXPECT_TRUE(p->DirectKeys().empty());
  // Unlike Pin, PinWithMode moves nothing between the sets, so c ends up in both, and removing it
  // from one leaves it in the other.
  p->PinWithMode(c, Direct);
  p->PinWithMode(c, Recursive);
  EXPECT_EQ(p->DirectKeys().size(), 1u);
  EXPECT_EQ(p->RecursiveKeys().size(), 1u);
  p->RemovePinWithMode(c, Direct);
  EXPECT_TRUE(p->DirectKeys().empty());
  EXPECT_EQ(p->RecursiveKeys().size(), 1u);

  const cid::Cid r = IdOf("r");
  EXPECT_EQ((Pinned{c, Indirect, r}).String(), "pinned via " + r.String());
  EXPECT_EQ((Pinned{c, NotPinned, {}}).String(), "not pinned");
  EXPECT_EQ((Pinned{c, Recursive, {}}).String(), "pinned: recursive");
  EXPECT_EQ((Pinned{c, Direct, {}}).String(), "pinned: direct");
  EXPECT_EQ((Pinned{c, Internal, {}}).String(), "pinned: internal");
  EXPECT_EQ((Pinned{c, Any, {}}).String(), "pinned: any");
  // 9 is outside the mode table, so the name after the colon is empty.
  EXPECT_EQ((Pinned{c, 9, {}}).String(), "pinned: ");
}

TEST_F(PinnerTest, RemovePinWithUnknownModeAborts) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  // The abort happens in the child process; the second argument is matched against what it writes
  // to standard error.
  EXPECT_DEATH(p->RemovePinWithMode(IdOf("c"), Indirect), "unrecognized pin type");
}

TEST_F(PinnerTest, QueriesRunBesideChanges) {
  PinnerPtr p = EmptyPinner();
  ASSERT_TRUE(p);
  auto leaf = DataNode("leaf");
  const cid::Cid leaf_id = store.Add(leaf);
  auto r = LinkingNode("r", {leaf});
  const cid::Cid rc = store.Add(r);
  ASSERT_FALSE(p->Pin(ctx, r, true));
  const std::vector<cid::Cid> ids = Ids(50, "churn");

  std::vector<std::thread> threads;
  // Updated by four threads at once, hence atomic. The lambdas hold references to locals, which
  // stay valid because every thread is joined before the test returns.
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        Result<PinState> st = p->IsPinned(leaf_id);
        if (!st.ok() || st->reason != rc.String()) ++failures;
        // The second identifier may or may not be pinned at this moment, so only the number of
        // records is checked, not its mode.
        Result<std::vector<Pinned>> got = p->CheckIfPinned({leaf_id, ids[i % ids.size()]});
        if (!got.ok() || got->size() != 2) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      const cid::Cid& c = ids[i % ids.size()];
      p->PinWithMode(c, Direct);
      // Flushes in rounds 0, 10 and so on up to 90, ten times in all, each while c is pinned; a
      // set Error counts as a failure.
      if (i % 10 == 0 && p->Flush()) ++failures;
      // Each round removes the pin it added, so the direct set is empty once the thread ends.
      p->RemovePinWithMode(c, Direct);
      p->InternalPins();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // DirectKeys takes no lock, so it may be called only now, after the join.
  EXPECT_TRUE(p->DirectKeys().empty());
}

}  // namespace
}  // namespace vune::pin
