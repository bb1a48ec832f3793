/*
 * Tests storing, reading and walking pin sets against the fixture's own store. Most tests either
 * store identifiers through storeSet and load them back, or build nodes by hand to reach shapes
 * the writer does not make, such as small fanouts, shared children and cycles. Where exact bytes
 * matter the random source is replaced by a fixed one, and the fixture restores the default after
 * each test. Identifiers reported while storing collect in the fixture, so tests can check which
 * internal objects were announced and in what order.
 */
#include "pin/set.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "merkledag/merkledag.h"
#include "pin/test_util.h"

namespace vune::pin {
namespace {

using testing::IdOf;
using testing::Ids;
using testing::SetNode;
using testing::SortedBytes;
using testing::Store;

// The encoded size of a node with 256 empty buckets. A link takes 42 bytes: a 34-byte multihash,
// an empty name and a one-byte size, each with its tag and length where needed, plus 2 bytes of
// framing. The data field takes 13: 11 bytes of header data plus its tag and length. Together that
// is 10765. A link with a larger size needs a longer varint, so the formula holds only while link
// sizes are 0.
constexpr size_t kEmptyNodeEncoding = 256 * 42 + 13;

Error SeedBytes(unsigned char* out, size_t n) {
  static const unsigned char kBytes[4] = {0x11, 0x22, 0x33, 0x44};
  for (size_t i = 0; i < n; ++i) out[i] = kBytes[i % 4];
  return Error();
}

// One shared error object, so tests can compare with == and see that the source's error came
// through unchanged.
const Error& ErrNoRandom() {
  static const Error* e = new Error(Error::New("random source broken"));
  return *e;
}

Error FailingRandom(unsigned char*, size_t) { return ErrNoRandom(); }

class PinSetTest : public ::testing::Test {
 protected:
  // The random source is global to the process, so without this a fixed or failing source would
  // leak into later tests. TearDown also runs after a failed ASSERT.
  void TearDown() override { SetRandomSourceForTest(nullptr); }

  // The observer captures the fixture and appends, so several stores in one test add up in
  // reported.
  keyObserver Recorder() {
    return [this](const cid::Cid& c) { reported.push_back(c); };
  }

  // Stores cids as a set and reads them back through a root whose link "x"
  // names the top node.
  std::vector<cid::Cid> StoreAndLoad(const std::vector<cid::Cid>& cids,
                                     merkledag::NodePtr* top_out = nullptr) {
    // ASSERT macros need a function returning void, so failures here are recorded with EXPECT and
    // an empty list is returned.
    Result<merkledag::NodePtr> top = storeSet(ctx, *store.dag, cids, Recorder());
    EXPECT_TRUE(top.ok()) << top.error().message();
    if (!top.ok()) return {};
    if (top_out != nullptr) *top_out = *top;
    auto root = std::make_shared<merkledag::Node>();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here and in
    // the other tests.
    EXPECT_FALSE(root->AddNodeLink("x", *top));
    std::vector<cid::Cid> ignored;
    // The root is used from memory and never added to the store. Reports made while loading go to
    // a separate list, which leaves reported with those of storeSet alone.
    Result<std::vector<cid::Cid>> got =
        loadSet(ctx, *store.dag, root, "x", [&](const cid::Cid& c) { ignored.push_back(c); });
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::vector<cid::Cid>();
  }

  Store store;
  chan::ContextPtr ctx = chan::Background();
  std::vector<cid::Cid> reported;
};

TEST_F(PinSetTest, SeedIsLittleEndianAndHashIsSeededFnv1a) {
  SetRandomSourceForTest(&SeedBytes);
  Result<uint32_t> seed = randomSeed();
  ASSERT_TRUE(seed.ok());
  // The source yields 0x11 first, so it must end up as the lowest byte.
  EXPECT_EQ(*seed, 0x44332211u);
  // FNV-1a over the seed bytes (least significant first), then the binary
  // form of the empty node's identifier.
  EXPECT_EQ(hash(0x04030201u, emptyKey()), 0x09435fc8u);
  // A second seed with the same identifier shows that the seed takes part in the hash.
  EXPECT_EQ(hash(0x11223344u, emptyKey()), 0xbb2a6560u);

  SetRandomSourceForTest(&FailingRandom);
  seed = randomSeed();
  ASSERT_FALSE(seed.ok());
  EXPECT_TRUE(seed.error() == ErrNoRandom());
}

TEST_F(PinSetTest, SystemRandomSourceGivesSeeds) {
  // Two draws from the cryptographic source: equal only by a 2^-32 chance,
  // so two equal pairs in a row mean the source does not vary.
  Result<uint32_t> a = randomSeed(), b = randomSeed(), c = randomSeed(), d = randomSeed();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  // Comparing two separate pairs lowers the chance of a false failure to 2^-64.
  EXPECT_FALSE(*a == *b && *c == *d);
}

TEST_F(PinSetTest, EmptySetIsOneNodeOfEmptyBuckets) {
  SetRandomSourceForTest(&SeedBytes);
  Result<merkledag::NodePtr> top = storeSet(ctx, *store.dag, {}, Recorder());
  ASSERT_TRUE(top.ok()) << top.error().message();
  const merkledag::NodePtr& n = *top;
  ASSERT_EQ(n->Links.size(), 256u);
  for (const auto& l : n->Links) {
    EXPECT_EQ(l.Name, "");
    EXPECT_EQ(l.Size, 0u);
    EXPECT_EQ(l.Hash, emptyKey().hash());
  }
  // The leading 0x0a is the header length, 10. The fanout 256 appears as the varint 0x80 0x02, and
  // the last four bytes are the seed exactly as SeedBytes wrote it.
  EXPECT_EQ(n->Data(), std::string("\x0a\x08\x01\x10\x80\x02\x1d\x11\x22\x33\x44", 11));
  EXPECT_EQ(n->RawData().size(), kEmptyNodeEncoding);
  // Size counts the node and what its links claim; all link sizes are 0 here, so it equals the
  // encoding.
  EXPECT_EQ(*n->Size(), kEmptyNodeEncoding);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], emptyKey());
  EXPECT_EQ(reported[1], n->Cid());
  ASSERT_TRUE(store.dag->Get(ctx, n->Cid()).ok());  // storeSet added it

  int items = 0;
  std::vector<cid::Cid> children;
  Error err = walkItems(
      ctx, *store.dag, n,
      [&](size_t, const merkledag::Link&) {
        ++items;
        return Error();
      },
      [&](const cid::Cid& c) { children.push_back(c); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(items, 0);
  // Unlike the writer, which reports emptyKey once per node, the walk reports it once per empty
  // bucket link.
  ASSERT_EQ(children.size(), 256u);
  for (const auto& c : children) EXPECT_EQ(c, emptyKey());
  // This stores a second time and so adds to reported, which is why it comes after the checks on
  // that list.
  EXPECT_TRUE(StoreAndLoad({}).empty());
}

TEST_F(PinSetTest, ThreeItemsAreSortedAfterTheBuckets) {
  SetRandomSourceForTest(&SeedBytes);
  std::vector<cid::Cid> ids = Ids(3);
  merkledag::NodePtr top;
  std::vector<cid::Cid> got = StoreAndLoad(ids, &top);
  // 256 bucket links plus 3 items.
  ASSERT_EQ(top->Links.size(), 259u);
  std::vector<std::string> want = SortedBytes(ids);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(top->Links[256 + i].Hash.bytes(), want[i]);
    EXPECT_EQ(top->Links[256 + i].Size, 0u);
  }
  // Item links have size 0, so each adds the same 42 bytes as an empty bucket link.
  EXPECT_EQ(top->RawData().size(), 259u * 42 + 13);
  EXPECT_EQ(*top->Size(), 259u * 42 + 13);
  // emptyKey for the node, then the node itself once added.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], emptyKey());
  EXPECT_EQ(reported[1], top->Cid());

  ASSERT_EQ(got.size(), 3u);
  // The items come back as version-0 identifiers, whose binary form is the multihash itself, so
  // they can be compared with the sorted bytes directly.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].Bytes(), want[i]);  // walk order

  std::vector<size_t> indexes;
  ASSERT_FALSE(walkItems(
      ctx, *store.dag, top,
      [&](size_t i, const merkledag::Link&) {
        indexes.push_back(i);
        return Error();
      },
      [](const cid::Cid&) {}));
  EXPECT_EQ(indexes, (std::vector<size_t>{0, 1, 2}));
}

TEST_F(PinSetTest, ItemLimitDecidesBetweenItemsAndBuckets) {
  struct Case {
    size_t count;
    size_t top_items;
  };
  // 8191 is the largest count a node keeps to itself. At 8192 the test estimatedLen < kMaxItems
  // fails, so the top node has no items and all of them go into buckets.
  for (const Case& tc : {Case{8191, 8191}, Case{8192, 0}}) {
    SCOPED_TRACE(tc.count);
    std::vector<cid::Cid> ids = Ids(tc.count);
    merkledag::NodePtr top;
    std::vector<cid::Cid> got = StoreAndLoad(ids, &top);
    EXPECT_EQ(top->Links.size(), 256 + tc.top_items);
    size_t used_buckets = 0;
    for (size_t h = 0; h < 256; ++h) used_buckets += top->Links[h].Hash != emptyKey().hash();
    // Exactly one of the two layouts may occur: used buckets if and only if the top node has no
    // items.
    EXPECT_EQ(used_buckets > 0, tc.top_items == 0);
    // Bucket order depends on a random seed, so only the sorted contents can be compared.
    EXPECT_EQ(SortedBytes(got), SortedBytes(ids));
  }
}

TEST_F(PinSetTest, LargeSetSpreadsOverBucketChildren) {
  // 9000 identifiers over 256 buckets make about 35 per child, far below the item limit, so one
  // level of children holds them all and the loop below need not recurse.
  std::vector<cid::Cid> ids = Ids(9000);
  merkledag::NodePtr top;
  std::vector<cid::Cid> got = StoreAndLoad(ids, &top);
  EXPECT_EQ(SortedBytes(got), SortedBytes(ids));
  ASSERT_EQ(top->Links.size(), 256u);
  Result<pb::Set> hdr = readHdr(*top);
  ASSERT_TRUE(hdr.ok());
  const uint32_t seed = hdr->GetSeed();

  // Report order: emptyKey (top), then per used bucket in ascending order
  // emptyKey (child) and the child, finally the top node.
  std::vector<cid::Cid> want_reported{emptyKey()};
  // Starts with the top node's own encoding; the loop adds the size recorded in each used bucket
  // link, which gives the total that Size should return.
  uint64_t top_size = top->RawData().size();
  size_t total = 0;
  for (size_t h = 0; h < 256; ++h) {
    const merkledag::Link& l = top->Links[h];
    if (l.Hash == emptyKey().hash()) {
      EXPECT_EQ(l.Size, 0u);
      continue;
    }
    Result<merkledag::NodePtr> child = store.dag->Get(ctx, cid::NewV0(l.Hash));
    ASSERT_TRUE(child.ok());
    // Whatever follows the child's 256 bucket links is an item.
    const size_t k = (*child)->Links.size() - 256;
    EXPECT_EQ(l.Size, kEmptyNodeEncoding + 42 * k);
    EXPECT_EQ(*(*child)->Size(), l.Size);
    // This needs the real random source: with SeedBytes all seeds would be equal. A chance match
    // has probability 2^-32 per child.
    EXPECT_NE(readHdr(**child)->GetSeed(), seed);  // every node draws its own
    for (size_t i = 256; i < (*child)->Links.size(); ++i) {
      // Placement is recomputed with the parent's seed, not the child's, because the parent chose
      // the bucket.
      EXPECT_EQ(hash(seed, cid::NewV0((*child)->Links[i].Hash)) % 256, h);
    }
    total += k;
    top_size += l.Size;
    want_reported.push_back(emptyKey());
    want_reported.push_back(cid::NewV0(l.Hash));
  }
  want_reported.push_back(top->Cid());
  EXPECT_EQ(total, 9000u);
  EXPECT_EQ(reported, want_reported);
  EXPECT_EQ(*top->Size(), top_size);

  // Item indexes restart at 0 in every node.
  std::map<size_t, int> index_counts;
  ASSERT_FALSE(walkItems(
      ctx, *store.dag, top,
      [&](size_t i, const merkledag::Link&) {
        ++index_counts[i];
        return Error();
      },
      [](const cid::Cid&) {}));
  // want_reported holds two entries per used bucket plus the first emptyKey and the top node. With
  // 200 used buckets that is 402 entries, and (402 - 2) / 2 = 200. Every used child has an item 0
  // and the top node has none, so index 0 must be seen that often.
  EXPECT_EQ(index_counts[0], static_cast<int>(want_reported.size() - 2) / 2);
}

TEST_F(PinSetTest, ItemsAreStoredByMultihashAlone) {
  const cid::Cid v0 = IdOf("block");
  // A version-1 identifier is made by putting the version 1 and the codec 0x70 (112) in front of
  // the same multihash.
  Result<cid::Cid> v1 = cid::Cast(std::string("\x01\x70", 2) + v0.hash().bytes());
  ASSERT_TRUE(v1.ok());
  ASSERT_EQ(v1->version(), 1u);
  const cid::Cid other = IdOf("other");
  merkledag::NodePtr top;
  // The two identifiers with equal multihashes arrive with another between them, so sorting has to
  // bring them together.
  std::vector<cid::Cid> got = StoreAndLoad({*v1, other, v0}, &top);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& c : got) EXPECT_EQ(c.version(), 0u);
  // v0 is expected twice: the version-1 identifier comes back as v0, and repeats are kept.
  EXPECT_EQ(SortedBytes(got), SortedBytes({v0, v0, other}));
  // The two equal item links stay in arrival order: identical records.
  size_t first = top->Links[256].Hash == v0.hash() ? 256 : 257;
  EXPECT_EQ(top->Links[first].Hash, v0.hash());
  EXPECT_EQ(top->Links[first + 1].Hash, v0.hash());
}

TEST_F(PinSetTest, FailingRandomSourceStopsBeforeAnythingIsMade) {
  SetRandomSourceForTest(&FailingRandom);
  Result<merkledag::NodePtr> top = storeSet(ctx, *store.dag, Ids(3), Recorder());
  ASSERT_FALSE(top.ok());
  EXPECT_TRUE(top.error() == ErrNoRandom());
  // Not even emptyKey is reported, because storeItems draws the seed before its first report.
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(store.ds->size(), 0u);
}

TEST_F(PinSetTest, ReadHdrChecksInOrder) {
  struct Case {
    std::string data;
    size_t links;
    std::string error;  // empty: accepted
  };
  // Most of the input starts with its length byte. In the third case nine 0xff bytes fill bits 0
  // to 62 and the tenth byte, 2, would need bit 64. The fourth promises 5 bytes where 2 follow.
  // The single zero byte needs an explicit string length, as a plain literal would end there; it
  // gives an empty header, whose version reads 0. When adding text after a hex escape, note that a
  // following hex digit would become part of the escape.
  const std::vector<Case> cases = {
      {"", 0, "invalid Set header length"},
      {"\x80\x80", 0, "invalid Set header length"},
      {std::string(9, '\xff') + "\x02", 0, "invalid Set header length"},
      {"\x05\x08\x01", 0, "impossibly large Set header length"},
      {"\x02\x08\x01", 0, ""},  // length equal to what follows
      {"\x02\x09\x01", 0, "proto: wrong wireType = 1 for field Version"},
      {std::string("\x00", 1), 0, "unsupported Set version: 0"},
      {"\x02\x08\x02", 0, "unsupported Set version: 2"},
      {"\x04\x08\x01\x10\x03", 3, ""},
      {"\x04\x08\x01\x10\x03", 2, "impossibly large Fanout"},
      {"\x02\x08\x01trailing bytes", 0, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Hex(tc.data));
    merkledag::Node n;
    n.SetData(tc.data);
    // Only the number of links matters to readHdr, so they can all point to the empty node.
    for (size_t i = 0; i < tc.links; ++i) n.Links.push_back(Store::LinkTo(emptyKey().hash(), 0));
    Result<pb::Set> hdr = readHdr(n);
    if (tc.error.empty()) {
      EXPECT_TRUE(hdr.ok()) << hdr.error().message();
      if (hdr.ok()) {
        EXPECT_EQ(hdr->GetVersion(), 1u);
      }
    } else {
      ASSERT_FALSE(hdr.ok());
      EXPECT_EQ(hdr.error().message(), tc.error);
    }
  }
}

TEST_F(PinSetTest, FanoutSplitsBucketsFromItems) {
  // A fanout equal to the number of links leaves no items; an absent one
  // makes every link an item.
  struct Case {
    std::optional<uint32_t> fanout;
    std::vector<multihash::Multihash> links;
    size_t want_items;
    size_t want_children;
  };
  // Neither case needs stored blocks: links to emptyKey are reported but not followed, and item
  // links are handed to fn without being fetched.
  const std::vector<Case> cases = {
      {2, {emptyKey().hash(), emptyKey().hash()}, 0, 2},
      {std::nullopt, {IdOf("a").hash(), IdOf("b").hash()}, 2, 0},
  };
  for (const Case& tc : cases) {
    auto n = std::make_shared<merkledag::Node>();
    pb::Set hdr;
    hdr.Version = 1;
    hdr.Fanout = tc.fanout;
    n->SetData(testing::HeaderData(hdr));
    for (const auto& mh : tc.links) n->Links.push_back(Store::LinkTo(mh, 0));
    size_t items = 0, children = 0;
    ASSERT_FALSE(walkItems(
        ctx, *store.dag, n,
        [&](size_t, const merkledag::Link&) {
          ++items;
          return Error();
        },
        [&](const cid::Cid&) { ++children; }));
    EXPECT_EQ(items, tc.want_items);
    EXPECT_EQ(children, tc.want_children);
  }
}

TEST_F(PinSetTest, WalkStopsAtTheFirstError) {
  // A used bucket whose child is not stored.
  auto n = SetNode(1, {IdOf("absent").hash()}, {IdOf("x").hash()});
  Error err = walkItems(
      ctx, *store.dag, n, [](size_t, const merkledag::Link&) { return Error(); },
      [](const cid::Cid&) {});
  EXPECT_TRUE(err == merkledag::ErrNotFound()) << err.message();

  auto root = std::make_shared<merkledag::Node>();
  ASSERT_FALSE(root->AddNodeLink("x", n));
  // The node itself has to be stored, so that loadSet gets past fetching the link's target and
  // fails on the bucket child below it.
  store.Add(n);
  Result<std::vector<cid::Cid>> got = loadSet(ctx, *store.dag, root, "x", [](const cid::Cid&) {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == merkledag::ErrNotFound());
  got = loadSet(ctx, *store.dag, root, "y", [](const cid::Cid&) {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == merkledag::ErrLinkNotFound());

  // An error of fn ends the walk at once.
  const Error stop = Error::New("stop");
  int calls = 0;
  // Two items are needed: with one, a walk that ignored the error would also make a single call.
  auto m = SetNode(0, {}, {IdOf("x").hash(), IdOf("y").hash()});
  err = walkItems(
      ctx, *store.dag, m,
      [&](size_t, const merkledag::Link&) {
        ++calls;
        return stop;
      },
      [](const cid::Cid&) {});
  EXPECT_TRUE(err == stop);
  EXPECT_EQ(calls, 1);
}

TEST_F(PinSetTest, SharedBucketChildIsNoCycle) {
  // top's two buckets both name child: a shared child, not a loop. Walked
  // once per path by default, once in all when walked buckets are skipped.
  const cid::Cid child = store.Add(SetNode(0, {}, {IdOf("shared").hash()}));
  // The walk visits top's own item, then child through bucket 0 and, unless skipping, again
  // through bucket 1.
  auto top = SetNode(2, {child.hash(), child.hash()}, {IdOf("top").hash()});
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    std::vector<cid::Cid> items, children;
    Error err = walkItems(
        ctx, *store.dag, top,
        [&](size_t, const merkledag::Link& l) {
          items.push_back(cid::NewV0(l.Hash));
          return Error();
        },
        [&](const cid::Cid& c) { children.push_back(c); }, skip);
    ASSERT_FALSE(err) << err.message();
    std::vector<cid::Cid> want{IdOf("top"), IdOf("shared")};
    if (!skip) want.push_back(IdOf("shared"));
    EXPECT_EQ(items, want);
    // Skipping affects the walk only; the repeated link is still reported, so both runs see child
    // twice.
    EXPECT_EQ(children, (std::vector<cid::Cid>{child, child}));
  }
}

TEST_F(PinSetTest, BucketLinkBackToAnAncestorFailsTheWalk) {
  // Blocks stored under identifiers that do not match their content: x links
  // to y and y back to x; z links to itself.
  const cid::Cid x = IdOf("x-id"), y = IdOf("y-id"), z = IdOf("z-id");
  // A node's identifier normally derives from its content, so a loop cannot be built with Add.
  // Writing raw bytes under a chosen identifier makes one possible.
  store.PutRaw(x, SetNode(1, {y.hash()}, {IdOf("item-x").hash()})->RawData());
  store.PutRaw(y, SetNode(1, {x.hash()}, {IdOf("item-y").hash()})->RawData());
  store.PutRaw(z, SetNode(1, {z.hash()}, {})->RawData());
  for (const cid::Cid& start : {x, z}) {
    // With skipping on, the set of walked buckets must not hide the loop: the walk has to fail,
    // not quietly pass over the repeated node.
    for (bool skip : {false, true}) {
      Result<merkledag::NodePtr> n = store.dag->Get(ctx, start);
      ASSERT_TRUE(n.ok());
      Error err = walkItems(
          ctx, *store.dag, *n, [](size_t, const merkledag::Link&) { return Error(); },
          [](const cid::Cid&) {}, skip);
      ASSERT_TRUE(err);
      // From x the path is x, y and back to x; from z the first link already returns to z. In both
      // cases the ancestor named is the starting node.
      EXPECT_EQ(err.message(), "pin set cycle: " + start.String() +
                                   " links back to one of its ancestors");
    }
  }
}

}  // namespace
}  // namespace vune::pin
