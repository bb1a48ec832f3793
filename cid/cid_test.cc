#include "cid/cid.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base58/base58.h"
#include "multibase/multibase.h"
#include "vune-util/util.h"

namespace vune::cid {
namespace {

using std::string_literals::operator""s;

constexpr char kEmptyNode[] = "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n";

class CidTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    util::Init();
    Init();
  }
  // The low seven bits go first and the high bit marks that more follow: 128 becomes 0x80 0x01,
  // while 0 still gives one byte.
  static std::string Uvarint(uint64_t v) {
    std::string s;
    while (v >= 0x80) {
      s.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    return s;
  }
  // Uses EXPECT because ASSERT works only in functions returning void. A failed parse is recorded
  // and the absent identifier returned, so the calling test runs on.
  static Cid MustCast(const std::string& bytes) {
    auto c = Cast(bytes);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : Cid();
  }
};

TEST_F(CidTest, EmptyNodeVersion0) {
  auto c = Decode(kEmptyNode);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->defined());
  EXPECT_EQ(c->version(), 0u);
  EXPECT_EQ(c->codec(), ProtobufNodeCodec);
  ASSERT_EQ(c->Bytes().size(), 34u);
  EXPECT_EQ(c->Bytes().substr(0, 2), "\x12\x20");
  EXPECT_EQ(c->Bytes(), c->hash().bytes());
  EXPECT_EQ(&c->Bytes(), &c->hash().bytes());  // no copy for version 0
  EXPECT_EQ(c->KeyString(), c->Bytes());
  EXPECT_EQ(c->String(), kEmptyNode);
  EXPECT_EQ(MustCast(c->Bytes()), *c);
  // The empty DAG node encodes to zero bytes.
  EXPECT_EQ(NewV0(util::Hash("")), *c);
}

TEST_F(CidTest, Version1Counterpart) {
  const Cid v0 = *Decode(kEmptyNode);
  const std::string bytes = "\x01\x70"s + v0.Bytes();
  const Cid v1 = MustCast(bytes);
  EXPECT_EQ(v1.version(), 1u);
  EXPECT_EQ(v1.codec(), 0x70u);
  EXPECT_EQ(v1.hash(), v0.hash());
  EXPECT_EQ(v1.Bytes(), bytes);
  const std::string text = v1.String();
  EXPECT_EQ(text.size(), 49u);
  EXPECT_EQ(text.substr(0, 5), "zdj7W");
  auto back = Decode(text);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Equals(v1));
  EXPECT_FALSE(v1.Equals(v0));

  Set s;
  s.Add(v0);
  s.Add(v1);
  EXPECT_EQ(s.Len(), 2u);

  // A "z" text holding a bare SHA2-256 multihash reads as version 0.
  auto z0 = Decode("z" + v0.hash().B58String());
  ASSERT_TRUE(z0.ok());
  EXPECT_EQ(*z0, v0);

  // Varints written longer than needed are read, and the binary form is
  // rebuilt in its shortest form.
  const Cid padded = MustCast("\x81\x00\xf0\x00"s + v0.Bytes());
  // 0x81 0x00 reads as 1 + (0 << 7) = 1 and 0xf0 0x00 as 0x70, so this is the same identifier as
  // v1. The s suffix on the literal keeps its zero bytes, at which a plain C string would end.
  EXPECT_EQ(padded, v1);
  EXPECT_EQ(padded.Bytes(), bytes);
}

TEST_F(CidTest, CastCases) {
  const std::string mh = util::Hash("x").bytes();
  // Version 0 with another codec: the codec is kept but not shown.
  const Cid c55 = MustCast("\x00\x55"s + mh);
  EXPECT_EQ(c55.version(), 0u);
  EXPECT_EQ(c55.codec(), 0x55u);
  EXPECT_EQ(c55.String(), util::Hash("x").B58String());
  EXPECT_EQ(c55.Bytes(), mh);
  EXPECT_FALSE(c55.Equals(NewV0(util::Hash("x"))));
  // The form that takes its bytes reads every form as Cast does.
  for (const std::string& bytes : {mh, "\x00\x55"s + mh, "\x01\x70"s + mh}) {
    const Cid owned = *CastOwned(std::string(bytes));
    EXPECT_TRUE(owned.Equals(MustCast(bytes)));
    EXPECT_EQ(owned.Bytes(), MustCast(bytes).Bytes());
  }

  const std::string kOverflow = "cid: varint does not fit in 64 bits";
  struct Case {
    std::string bytes;
    std::string message;
  } failures[] = {
      {"\x02"s + mh, "invalid cid version number: 2"},
      {"\x11\x14"s + std::string(20, 'a'), "invalid cid version number: 17"},  // SHA-1 multihash
      {"", "multihash too short. must be > 3 bytes"},
      {std::string(11, '\xff') + "\x01"s, kOverflow},
      {std::string(11, '\x80') + "\x00"s, kOverflow},
      {std::string(9, '\xff') + "\x02"s + mh, kOverflow},
      // Without the overflow check these would read on, the value's bit 64
      // dropped: a version of 0 with codec 0x70, and a codec of 2^63 - 1.
      {std::string(9, '\x80') + "\x02\x70"s + mh, kOverflow},
      {"\x01"s + std::string(9, '\xff') + "\x02"s + mh, kOverflow},
      {"\x01\x70\x12\x20\xaa"s, "multihash length inconsistent: &{18 sha2-256 32 [170]}"},
      {"\x01\x70"s + std::string(3, '\xff'), ""},  // codec runs off the end
  };
  for (const auto& f : failures) {
    auto r = Cast(f.bytes);
    EXPECT_FALSE(r.ok()) << testing::PrintToString(f.bytes);
    if (!r.ok() && !f.message.empty()) {
      EXPECT_EQ(r.error().message(), f.message) << testing::PrintToString(f.bytes);
    }
    // The form that takes its bytes gives the same answer.
    auto owned = CastOwned(std::string(f.bytes));
    ASSERT_FALSE(owned.ok());
    EXPECT_EQ(owned.error().message(), r.error().message()) << testing::PrintToString(f.bytes);
  }
  EXPECT_EQ(Cast("").error(), multihash::ErrTooShort());
  EXPECT_NE(Cast("\x01\x70\x12\x20\xaa"s).error().As<multihash::ErrInconsistentLen>(), nullptr);
}

TEST_F(CidTest, LargeCodecs) {
  const std::string mh = util::Hash("y").bytes();
  // The first two codecs have bit 63 set; nine varint bytes hold 63 bits, so they need a tenth.
  // 128 is the smallest value that takes two bytes.
  for (uint64_t codec : {uint64_t{1} << 63, ~uint64_t{0}, uint64_t{128}}) {
    const std::string bytes = "\x01"s + Uvarint(codec) + mh;
    const Cid c = MustCast(bytes);
    EXPECT_EQ(c.codec(), codec);
    EXPECT_EQ(c.Bytes(), bytes);
    if (codec >= (uint64_t{1} << 63)) {
      EXPECT_EQ(c.Bytes().size(), 1u + 10 + 34);
    }
    auto back = Decode(c.String());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
    Set s;
    EXPECT_TRUE(s.Visit(c));
    EXPECT_TRUE(s.Has(*back));
    ASSERT_EQ(s.Keys().size(), 1u);
    EXPECT_EQ(s.Keys()[0], c);
  }
}

TEST_F(CidTest, DecodeFailures) {
  // At 45 characters the text misses the 46-character rule for version 0, so its "Q" is taken as a
  // multibase prefix and refused. The 47-character case below fails the same way.
  const std::string qm45 = std::string(kEmptyNode).substr(0, 45);
  // The character 0 is not in the base58 alphabet; the texts holding it are expected to fail at
  // the multihash step, as if too few bytes had been decoded.
  struct Case {
    std::string text;
    const Error* err;
  } cases[] = {
      {"", &multibase::ErrUnsupportedEncoding()},
      {qm45, &multibase::ErrUnsupportedEncoding()},
      {std::string(kEmptyNode) + "1", &multibase::ErrUnsupportedEncoding()},
      {"z", &multihash::ErrTooShort()},
      {"z0abc", &multihash::ErrTooShort()},
      {"Qm" + std::string(43, 'a') + "0", &multihash::ErrTooShort()},
      {"f01ab", &multibase::ErrUnsupportedEncoding()},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), *c.err) << c.text << ": " << r.error().message();
  }
  EXPECT_EQ(Decode("").error().message(), "selected encoding not supported");
}

TEST_F(CidTest, Json) {
  const Cid c = *Decode(kEmptyNode);
  EXPECT_EQ(c.MarshalJSON(), "\""s + kEmptyNode + "\"");

  Cid target = NewV0(util::Hash("keep"));
  const Cid before = target;
  EXPECT_EQ(target.UnmarshalJSON("\"").message(), "invalid cid json blob");
  EXPECT_EQ(target.UnmarshalJSON("").message(), "invalid cid json blob");
  // Two quotes pass the length check and leave an empty text, so the error comes from Decode.
  EXPECT_EQ(target.UnmarshalJSON("\"\"").message(), "selected encoding not supported");
  EXPECT_EQ(target, before);
  // The first and last byte are dropped unseen.
  EXPECT_TRUE(target.UnmarshalJSON("x"s + kEmptyNode + "y").ok());
  EXPECT_EQ(target, c);
  Cid fresh;
  EXPECT_FALSE(fresh.defined());
  ASSERT_TRUE(fresh.UnmarshalJSON(c.MarshalJSON()).ok());
  EXPECT_EQ(fresh, c);

  auto log = c.Loggable();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(std::any_cast<Cid>(log.at("cid")), c);
}

TEST_F(CidTest, SetBasics) {
  Set s;
  const Cid a = NewV0(util::Hash("a"));
  const Cid b = NewV0(util::Hash("b"));
  EXPECT_FALSE(s.Has(a));
  EXPECT_TRUE(s.Visit(a));
  EXPECT_FALSE(s.Visit(a));
  s.Add(a);
  EXPECT_EQ(s.Len(), 1u);
  s.Remove(b);
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.HasBytes(a.Bytes()));

  // Same multihash, version 0, another codec: the same member.
  const Cid a55 = MustCast("\x00\x55"s + a.Bytes());
  EXPECT_TRUE(s.Has(a55));
  EXPECT_FALSE(s.Visit(a55));

  // A version-0 SHA-1 identifier reads back as version 17: left out of Keys,
  // still a member.
  auto sha1 = multihash::Sum("a", multihash::SHA1, -1);
  ASSERT_TRUE(sha1.ok());
  const Cid c1 = NewV0(*sha1);
  s.Add(c1);
  EXPECT_TRUE(s.Has(c1));
  EXPECT_EQ(s.Len(), 2u);
  auto keys = s.Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], a);
  // SnapshotBytes does not parse, so it still returns the SHA-1 member that Keys left out.
  EXPECT_EQ(s.SnapshotBytes().size(), 2u);

  s.Remove(a);
  s.Remove(c1);
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_TRUE(s.Keys().empty());

  Set moved = std::move(s);
  EXPECT_EQ(moved.Len(), 0u);
  EXPECT_TRUE(moved.Visit(b));
  Set empty;
  EXPECT_FALSE(empty.Has(b));
  empty.Remove(b);
  EXPECT_TRUE(empty.Keys().empty());
}

// Random adds and removes against a reference set: growth, back-shifting on
// removal and arena repacking (well over 64 KiB of garbage) must keep every
// answer right.
TEST_F(CidTest, SetMatchesReference) {
  std::mt19937_64 rng(42);
  std::vector<Cid> pool;
  for (int i = 0; i < 20000; ++i) {
    Cid v0 = NewV0(util::Hash(std::to_string(i)));
    if (i % 5 == 0) {
      pool.push_back(MustCast("\x01"s + Uvarint(rng() >> (rng() % 64)) + v0.Bytes()));
    } else if (i % 7 == 0) {
      // Digests cut to 1 to 64 bytes give keys of 3 to 66 bytes. Short ones can repeat in the
      // pool; both sets compare by bytes, so they still agree.
      auto mh = multihash::Sum(std::to_string(i), multihash::SHA2_512, 1 + rng() % 64);
      pool.push_back(NewV0(*mh));
    } else {
      pool.push_back(v0);
    }
  }
  Set s;
  std::unordered_set<std::string> ref;
  for (int round = 0; round < 4; ++round) {
    for (int op = 0; op < 60000; ++op) {
      const Cid& c = pool[rng() % pool.size()];
      // Rounds 0 and 2 remove in 30% of steps, so the set grows; rounds 1 and 3 remove in 70% and
      // shrink it.
      const bool remove = (rng() % 100) < (round % 2 == 0 ? 30 : 70);
      if (remove) {
        s.Remove(c);
        ref.erase(c.Bytes());
      } else {
        // Visit must report an addition exactly when the reference insert does. Both calls also
        // make the change, so neither may be skipped.
        EXPECT_EQ(s.Visit(c), ref.insert(c.Bytes()).second);
      }
    }
    ASSERT_EQ(s.Len(), ref.size());
    for (const Cid& c : pool) ASSERT_EQ(s.Has(c), ref.count(c.Bytes()) == 1);
    std::unordered_set<std::string> seen;
    s.ForEach([&](std::string_view k) { seen.emplace(k); });
    EXPECT_EQ(seen, ref);
  }
}

// Enough members that the arena runs past its doubling chunks into the
// fixed-size ones (about 10 MiB); then a compaction that moves entries across
// them.
TEST_F(CidTest, SetLargeArena) {
  std::vector<Cid> members;
  Set s;
  for (int i = 0; i < 300000; ++i) {
    members.push_back(NewV0(util::Hash("big" + std::to_string(i))));
    s.Add(members.back());
  }
  ASSERT_EQ(s.Len(), members.size());
  for (size_t i = 0; i < members.size(); i += 2) s.Remove(members[i]);
  EXPECT_EQ(s.Len(), members.size() / 2);
  for (size_t i = 0; i < members.size(); ++i) ASSERT_EQ(s.Has(members[i]), i % 2 == 1) << i;
  EXPECT_EQ(s.Keys().size(), members.size() / 2);
  // Dead bytes now outweigh live ones.
  s.Remove(members[1]);
  EXPECT_EQ(s.Len(), members.size() / 2 - 1);
  for (size_t i = 0; i < members.size(); ++i)
    ASSERT_EQ(s.Has(members[i]), i % 2 == 1 && i != 1) << i;
  std::unordered_set<std::string> seen;
  s.ForEach([&](std::string_view k) { EXPECT_TRUE(seen.emplace(k).second); });
  EXPECT_EQ(seen.size(), s.Len());
  for (size_t i = 3; i < members.size(); i += 2) EXPECT_EQ(seen.count(members[i].Bytes()), 1u);
}

TEST_F(CidTest, ForEachSnapshotIsStableUnderChanges) {
  Set s;
  std::vector<Cid> members;
  for (int i = 0; i < 3000; ++i) {
    members.push_back(NewV0(util::Hash("m" + std::to_string(i))));
    s.Add(members.back());
  }
  std::unordered_set<std::string> visited;
  int added = 0;
  s.ForEach([&](std::string_view k) {
    visited.emplace(k);
    // Remove this member and others, add new ones: the snapshot is unaffected.
    s.Remove(*Cast(k));
    // visited grows by one per call, so the index runs 1, 2, up to 2999 and then 3000 % 3000 = 0.
    // Each old member is thus removed by index as well as by its own visit, and some can be gone
    // from s before the snapshot reaches them.
    s.Remove(members[visited.size() % members.size()]);
    s.Add(NewV0(util::Hash("new" + std::to_string(added++))));
  });
  EXPECT_EQ(visited.size(), members.size());
  for (const Cid& c : members) EXPECT_EQ(visited.count(c.Bytes()), 1u);
  EXPECT_EQ(s.Len(), 3000u);  // every old member gone, 3000 new ones
  for (const Cid& c : members) EXPECT_FALSE(s.Has(c));
}

// Members with binary forms of every interesting length: version-0 SHA2-256
// (34 bytes, the usual case), version 1 (36 bytes), and application-specific
// multihashes around the header's long-key boundary (62, 63, 64 bytes) up to
// the longest identifier there is (version 1, a ten-byte codec and a 129-byte
// multihash: 140 bytes).
class SetTest : public CidTest {
 protected:
  static Cid LongCid(size_t size, uint64_t seed) {
    if (size == 140) {
      return MustCast("\x01"s + Uvarint(uint64_t{1} << 63) + AppMultihash(127, seed));
    }
    // Version 0: the multihash alone (Cast reads code 0x0f as version 15, so
    // Keys leaves these out).
    auto mh = multihash::Cast(AppMultihash(size - 2, seed));
    EXPECT_TRUE(mh.ok()) << mh.error().message();
    return NewV0(*mh);
  }
  // A multihash of application-specific code 0x0f with a digest of n bytes.
  static std::string AppMultihash(size_t n, uint64_t seed) {
    std::string mh = "\x0f"s + static_cast<char>(n);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < n; ++i) mh.push_back(static_cast<char>(rng()));
    return mh;
  }
  static std::vector<Cid> Pool(size_t n, uint64_t seed) {
    static const size_t kLong[] = {62, 63, 64, 100, 129, 140};
    std::mt19937_64 rng(seed);
    std::vector<Cid> pool;
    for (size_t i = 0; i < n; ++i) {
      const Cid v0 = NewV0(util::Hash(std::to_string(seed) + "/" + std::to_string(i)));
      switch (rng() % 8) {
        case 0:
          pool.push_back(MustCast("\x01\x70"s + v0.Bytes()));
          break;
        case 1:
          pool.push_back(LongCid(kLong[rng() % std::size(kLong)], rng()));
          break;
        default:
          pool.push_back(v0);
      }
    }
    return pool;
  }
  static std::unordered_set<std::string> Contents(const Set& s) {
    std::unordered_set<std::string> out;
    s.ForEach([&](std::string_view k) { EXPECT_TRUE(out.emplace(k).second) << "visited twice"; });
    return out;
  }
  // Every answer of s agrees with ref over the pool.
  static void ExpectSame(const Set& s, const std::unordered_set<std::string>& ref,
                         const std::vector<Cid>& pool) {
    ASSERT_EQ(s.Len(), ref.size());
    for (const Cid& c : pool) ASSERT_EQ(s.Has(c), ref.count(c.Bytes()) == 1) << c.String();
    EXPECT_EQ(Contents(s), ref);
    const std::vector<std::string> snap = s.SnapshotBytes();
    EXPECT_EQ(std::unordered_set<std::string>(snap.begin(), snap.end()), ref);
    EXPECT_EQ(snap.size(), ref.size());
  }
};

// Sets made in the scope switch to 8-byte index offsets past `limit` arena
// bytes.
class NarrowLimit {
 public:
  explicit NarrowLimit(uint64_t limit) { SetNarrowArenaLimitForTest(limit); }
  ~NarrowLimit() { SetNarrowArenaLimitForTest(0); }
};

TEST_F(SetTest, ForEachVisitsRemovedMembersOfItsSnapshot) {
  const std::vector<Cid> members = Pool(5000, 1);
  Set s;
  for (const Cid& c : members) s.Add(c);
  const std::vector<Cid> fresh = Pool(50, 2);
  std::unordered_map<std::string, int> seen;
  s.ForEach([&](std::string_view k) {
    if (seen.empty()) {
      // Every member goes, visited or not; a hundred come back and some new
      // ones join: neither is visited again.
      for (const Cid& c : members) s.Remove(c);
      EXPECT_EQ(s.Len(), 0u);
      for (size_t i = 0; i < 100; ++i) s.Add(members[i]);
      for (const Cid& c : fresh) s.Add(c);
    }
    ++seen[std::string(k)];
  });
  ASSERT_EQ(seen.size(), members.size());
  for (const Cid& c : members) EXPECT_EQ(seen[c.Bytes()], 1) << c.String();

  std::unordered_set<std::string> want;
  for (size_t i = 0; i < 100; ++i) want.insert(members[i].Bytes());
  for (const Cid& c : fresh) want.insert(c.Bytes());
  std::vector<Cid> all = members;
  all.insert(all.end(), fresh.begin(), fresh.end());
  ExpectSame(s, want, all);
}

// Random adds and removes, outside and inside ForEach, against a reference
// set: a scan visits exactly the members it began with, once each, however fn
// changes the set; the set grows through many index rebuilds from empty, and
// shrinks through compactions that fall due during scans. With a small
// narrow limit the index holds 8-byte offsets, and goes back to 4-byte ones
// when a compaction brings the arena under the limit.
TEST_F(SetTest, ScansMatchReferenceUnderRandomChanges) {
  for (uint64_t limit : {uint64_t{0}, uint64_t{4096}}) {
    SCOPED_TRACE(limit);
    NarrowLimit narrow(limit);
    const std::vector<Cid> pool = Pool(30000, 3);
    std::mt19937_64 rng(4 + limit);
    Set s;
    std::unordered_set<std::string> ref;
    // Rounds that mostly add, then rounds that mostly remove.
    const int kAddPercent[] = {90, 70, 60, 20, 10, 50, 2};
    for (int add_percent : kAddPercent) {
      for (int op = 0; op < 8000; ++op) {
        const Cid& c = pool[rng() % pool.size()];
        if (static_cast<int>(rng() % 100) < add_percent) {
          ASSERT_EQ(s.Visit(c), ref.insert(c.Bytes()).second);
        } else {
          s.Remove(c);
          ref.erase(c.Bytes());
        }
      }
      const std::unordered_set<std::string> snapshot = ref;
      std::unordered_map<std::string, int> seen;
      size_t visits = 0;
      s.ForEach([&](std::string_view k) {
        ++seen[std::string(k)];
        // A few changes per visit, the same mix as the round.
        for (int op = 0; op < 3; ++op) {
          const Cid& c = pool[rng() % pool.size()];
          if (static_cast<int>(rng() % 100) < add_percent) {
            EXPECT_EQ(s.Visit(c), ref.insert(c.Bytes()).second);
          } else {
            s.Remove(c);
            ref.erase(c.Bytes());
          }
        }
        if (++visits % 1000 == 0) {
          // Lookups and Keys from fn see the set as it is now.
          EXPECT_EQ(s.Len(), ref.size());
          EXPECT_EQ(s.HasBytes(k), ref.count(std::string(k)) == 1);
          size_t parsed = 0;
          for (const Cid& c : s.Keys()) parsed += ref.count(c.Bytes());
          EXPECT_EQ(parsed, s.Keys().size());
        }
      });
      ASSERT_EQ(seen.size(), snapshot.size());
      for (const auto& [k, n] : seen) {
        ASSERT_EQ(n, 1);
        ASSERT_EQ(snapshot.count(k), 1u);
      }
      ExpectSame(s, ref, pool);
      if (HasFatalFailure()) return;
    }
    // Down to a handful of members: the compaction brings the arena under
    // any narrow limit; then the set grows again.
    for (const Cid& c : pool) {
      if (ref.size() <= 20) break;
      if (ref.erase(c.Bytes()) == 1) s.Remove(c);
    }
    ExpectSame(s, ref, pool);
    for (size_t i = 0; i < 2000; ++i) {
      ASSERT_EQ(s.Visit(pool[i]), ref.insert(pool[i].Bytes()).second);
    }
    ExpectSame(s, ref, pool);
  }
}

// Compaction needs dead bytes to exceed both the live bytes and 64 KiB.
// Around both boundaries, and when a compaction empties the arena, every
// answer stays right and the set keeps working.
TEST_F(SetTest, CompactionBoundaries) {
  // 4000 version-0 members: 35 bytes an entry, 140,000 bytes in all.
  std::vector<Cid> members;
  for (int i = 0; i < 4000; ++i) members.push_back(NewV0(util::Hash("c" + std::to_string(i))));
  std::unordered_set<std::string> ref;
  Set s;
  for (const Cid& c : members) {
    s.Add(c);
    ref.insert(c.Bytes());
  }
  // 1999, 2000 removed: dead bytes at most equal to live bytes. 2001: more.
  for (size_t i = 0; i < 2002; ++i) {
    s.Remove(members[i]);
    ref.erase(members[i].Bytes());
    if (i >= 1998) {
      SCOPED_TRACE(i);
      ExpectSame(s, ref, members);
    }
  }
  // Removed members come back after the compaction; the rest go.
  for (size_t i = 0; i < 10; ++i) {
    s.Add(members[i]);
    ref.insert(members[i].Bytes());
  }
  ExpectSame(s, ref, members);
  for (size_t i = 10; i < members.size(); ++i) {
    s.Remove(members[i]);
    ref.erase(members[i].Bytes());
  }
  ExpectSame(s, ref, members);

  // Below 64 KiB of dead bytes nothing is compacted, even with no live
  // member left; above it, an arena with no live member is emptied.
  for (size_t n : {size_t{1000}, size_t{4000}}) {
    Set t;
    for (size_t i = 0; i < n; ++i) t.Add(members[i]);
    for (size_t i = 0; i < n; ++i) t.Remove(members[i]);
    ExpectSame(t, {}, members);
    EXPECT_TRUE(t.Visit(members[0]));
    EXPECT_FALSE(t.Visit(members[0]));
    ExpectSame(t, {members[0].Bytes()}, members);
  }
}

TEST_F(SetTest, LongBinaryForms) {
  Set s;
  std::unordered_set<std::string> ref;
  std::vector<Cid> all;
  for (size_t size : {62, 63, 64, 128, 129, 140}) {
    for (uint64_t seed = 0; seed < 3; ++seed) {
      const Cid c = LongCid(size, seed);
      ASSERT_EQ(c.Bytes().size(), size);
      all.push_back(c);
      EXPECT_TRUE(s.Visit(c));
      ref.insert(c.Bytes());
    }
  }
  ExpectSame(s, ref, all);
  // Only the version-1 members parse back.
  const std::vector<Cid> keys = s.Keys();
  EXPECT_EQ(keys.size(), 3u);
  for (const Cid& c : keys) EXPECT_EQ(c.Bytes().size(), 140u);
  // Keys longer than any identifier's binary form are never members.
  for (size_t n : {150, 255, 256, 300}) EXPECT_FALSE(s.HasBytes(std::string(n, '\x0f')));
  for (size_t i = 0; i < all.size(); i += 2) {
    s.Remove(all[i]);
    ref.erase(all[i].Bytes());
  }
  ExpectSame(s, ref, all);
}

TEST_F(SetTest, EmptySet) {
  Set s;
  int calls = 0;
  s.ForEach([&](std::string_view) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(s.SnapshotBytes().empty());
  EXPECT_FALSE(s.HasBytes(""));
  // The absent identifier's empty binary form is a member like any other.
  EXPECT_TRUE(s.Visit(Cid()));
  EXPECT_TRUE(s.HasBytes(""));
  EXPECT_EQ(Contents(s), std::unordered_set<std::string>{""});
  s.Remove(Cid());
  s.ForEach([&](std::string_view) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(s.Len(), 0u);
}

// A scan that fn leaves by throwing leaves no trace: the members it removed
// ahead of itself do not turn up in later scans, and a new scan may begin.
TEST_F(SetTest, ScanLeftByException) {
  const std::vector<Cid> members = Pool(3000, 5);
  Set s;
  for (const Cid& c : members) s.Add(c);
  int visits = 0;
  EXPECT_THROW(s.ForEach([&](std::string_view) {
    if (++visits == 10) {
      for (size_t i = 0; i < members.size(); i += 3) s.Remove(members[i]);
      throw std::runtime_error("stop");
    }
  }),
               std::runtime_error);
  std::unordered_set<std::string> ref;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i % 3 != 0) ref.insert(members[i].Bytes());
  }
  ExpectSame(s, ref, members);
}

TEST_F(SetTest, NestedForEachAborts) {
  Set s;
  s.Add(NewV0(util::Hash("n")));
  EXPECT_DEATH(s.ForEach([&](std::string_view) { s.ForEach([](std::string_view) {}); }),
               "ForEach called inside a ForEach of the same set");
  // Another set may be scanned from fn.
  Set other;
  other.Add(NewV0(util::Hash("o")));
  int inner = 0;
  s.ForEach([&](std::string_view) { other.ForEach([&](std::string_view) { ++inner; }); });
  EXPECT_EQ(inner, 1);
}

// Seeded random binary and text forms built from pieces that come near the
// edges of each step (versions 0, 1 and others, varints written long or
// running off the end, valid and damaged multihashes, stray characters):
// Cast and Decode never fail hard, and an identifier they accept keeps its
// value through its own binary and text forms.
class CidRandomTest : public CidTest {
 protected:
  // The test framework builds a new fixture object for each test, so each starts from the same
  // seed whatever ran before it.
  std::mt19937_64 rng_{0xc1d};

  // Gives 0 to n - 1. n must not be 0, so callers check for empty text or add 1 to a size.
  uint64_t Pick(uint64_t n) { return rng_() % n; }

  // One in eight gets padding that keeps the value: with k = 2, 0x70 becomes 0xf0 0x80 0x80 0x00.
  // Up to ten filler bytes push some past the ten bytes a 64-bit varint can take.
  std::string Varint(uint64_t v) {
    std::string s = Uvarint(v);
    if (Pick(8) == 0) {  // written longer than needed
      s.back() = static_cast<char>(s.back() | 0x80);
      for (uint64_t k = Pick(11); k > 0; --k) s.push_back('\x80');
      s.push_back('\0');
    }
    return s;
  }

  // The second byte is usually the true digest length; one time in eight it stays random. One
  // result in four is then replaced by a real SHA2-256 multihash, so that enough inputs are valid.
  std::string Multihash() {
    static const int kCodes[] = {0x00, 0x0f, 0x11, 0x12, 0x13, 0x14, 0x40, 0x41, 0x55, 0x99};
    std::string mh(2 + Pick(Pick(4) == 0 ? 130 : 40), '\0');
    for (char& c : mh) c = static_cast<char>(rng_());
    mh[0] = static_cast<char>(kCodes[Pick(std::size(kCodes))]);
    if (Pick(8) != 0) mh[1] = static_cast<char>(mh.size() - 2);
    if (Pick(4) == 0) mh = util::Hash(mh).bytes();
    return mh;
  }

  std::string Binary() {
    std::string b;
    switch (Pick(4)) {
      case 0:
        break;  // a bare multihash
      case 1:
        b = Varint(Pick(2)) + Varint(Pick(3) == 0 ? rng_() >> Pick(64) : 0x70);
        break;
      case 2:
        b = Varint(rng_() >> Pick(64)) + Varint(rng_() >> Pick(64));
        break;
      default:
        // Up to 12 bytes with the high bit set, so the varint runs on into the multihash or
        // overflows.
        for (uint64_t k = Pick(13); k > 0; --k) b.push_back(static_cast<char>(0x80 | rng_()));
        break;
    }
    b += Multihash();
    if (Pick(16) == 0) b.resize(Pick(b.size() + 1));
    return b;
  }

  std::string Text() {
    std::string t;
    switch (Pick(4)) {
      case 0:
        t = "Qm";
        // 2 + 44 = 46 characters, which takes the version-0 route in Decode.
        for (int k = 0; k < 44; ++k) t.push_back(base58::BTCAlphabet[Pick(58)]);
        break;
      case 1:
        t = NewV0(util::Hash(std::to_string(rng_()))).String();
        break;
      case 2:
        t = "z" + base58::Encode(Binary());
        break;
      default:
        t.resize(Pick(50));
        for (char& c : t) c = static_cast<char>(Pick(2) ? base58::BTCAlphabet[Pick(58)] : rng_());
        // A leading z gets half of these past the multibase check; the damage below is applied
        // afterwards and may undo it.
        if (!t.empty() && Pick(2)) t[0] = 'z';
        break;
    }
    if (!t.empty() && Pick(8) == 0) t[Pick(t.size())] = static_cast<char>(rng_());
    if (Pick(16) == 0) t.resize(Pick(t.size() + 1));
    return t;
  }

  // What an accepted identifier must satisfy.
  static void CheckAccepted(const Cid& c) {
    // A failed ASSERT returns from this function only, so callers test HasFatalFailure after each
    // call.
    ASSERT_TRUE(c.version() == 0 || c.version() == 1) << c.version();
    ASSERT_TRUE(multihash::Cast(c.hash().bytes()).ok());
    Set s;
    s.Add(c);
    ASSERT_TRUE(s.Has(c));
    // Version 1 writes its codec, so binary form, text form and set must each give back an equal
    // identifier.
    if (c.version() == 1) {
      auto back = Cast(c.Bytes());
      ASSERT_TRUE(back.ok()) << back.error().message();
      ASSERT_TRUE(back->Equals(c));
      auto text = Decode(c.String());
      ASSERT_TRUE(text.ok()) << text.error().message();
      ASSERT_TRUE(text->Equals(c));
      ASSERT_EQ(s.Keys().size(), 1u);
      ASSERT_TRUE(s.Keys()[0].Equals(c));
    } else {
      ASSERT_EQ(c.Bytes(), c.hash().bytes());
      const std::string& mh = c.hash().bytes();
      // Other version-0 forms need not read back as themselves: the bytes of a SHA-1 one start
      // with 0x11 and would be taken for version 17.
      if (mh.size() == 34 && mh[0] == 0x12 && mh[1] == 0x20) {
        auto text = Decode(c.String());
        ASSERT_TRUE(text.ok()) << text.error().message();
        // Compared with NewV0, not with c: the text carries no codec, so a c with codec 0x55 comes
        // back with 0x70.
        ASSERT_TRUE(text->Equals(NewV0(c.hash())));
      }
    }
  }
};

TEST_F(CidRandomTest, CastOfRandomBinaryForms) {
  int accepted = 0;
  for (int n = 0; n < 200000; ++n) {
    const std::string b = Binary();
    auto c = Cast(b);
    if (!c.ok()) continue;
    ++accepted;
    // The multihash is the tail of the input.
    ASSERT_GE(b.size(), c->hash().bytes().size());
    ASSERT_EQ(b.substr(b.size() - c->hash().bytes().size()), c->hash().bytes());
    CheckAccepted(*c);
    if (HasFatalFailure()) return;
  }
  // More than one input in ten must be accepted, or the checks above would have had little to work
  // on.
  EXPECT_GT(accepted, 20000);
}

TEST_F(CidRandomTest, DecodeOfRandomTexts) {
  int accepted = 0;
  for (int n = 0; n < 200000; ++n) {
    const std::string t = Text();
    auto c = Decode(t);
    if (!c.ok()) continue;
    ++accepted;
    CheckAccepted(*c);
    if (HasFatalFailure()) return;
    // Version 0 is skipped because its text drops the codec and so may not give an equal
    // identifier back.
    if (c->version() == 1) {
      Cid j;
      ASSERT_TRUE(j.UnmarshalJSON(c->MarshalJSON()).ok());
      ASSERT_TRUE(j.Equals(*c));
    }
  }
  EXPECT_GT(accepted, 20000);
}

}  // namespace
}  // namespace vune::cid
