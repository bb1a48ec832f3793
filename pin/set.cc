/*
 * Stores a list of identifiers as a tree of DAG nodes and reads it back. Storing runs bottom-up: a
 * node either lists its identifiers or scatters them over buckets with a seeded hash, and the
 * child made for a used bucket is added to the DAG before its parent links to it, since the link
 * needs the child's hash and size. Loading finds the top node through a named link, then visits
 * items before buckets, checking a node's header before splitting its links into the two groups.
 * The one piece of state shared between calls is the replaceable random source.
 */
#include "pin/set.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pin/walk.h"
#include "protowire/protowire.h"

namespace vune::pin {

namespace {

// Reads n bytes from the kernel's cryptographic source, retrying when a
// signal interrupts the call.
Error SystemRandom(unsigned char* out, size_t n) {
  // getrandom may deliver fewer bytes than asked, so each pass moves out and n past what has
  // arrived until nothing is left.
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("getrandom", "", errno);
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return Error();
}

// Null stands for SystemRandom; randomSeed makes that choice at each call, so a replacement takes
// effect with the next seed.
std::atomic<RandomSource> random_source{nullptr};

merkledag::Link MakeLinkTo(const multihash::Multihash& mh, uint64_t size) {
  merkledag::Link l;
  l.Size = size;
  l.Hash = mh;
  return l;
}

// The shortest-form rule of the header length: a varint of at most ten
// bytes whose tenth byte, if any, is 0 or 1 (so that it fits 64 bits).
// Returns the number of bytes read, or 0 when there is no such varint.
size_t ReadHeaderLength(std::string_view data, uint64_t* value) {
  // Each byte carries seven bits, lowest group first. For 0x80 0x02 the first byte adds 0 and
  // moves shift to 7, the second gives 2 << 7 = 256, and the function returns 2.
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < data.size() && i < 10; ++i) {
    const auto b = static_cast<uint8_t>(data[i]);
    if (b < 0x80) {
      // The tenth byte lands at shift 63, where only its lowest bit still fits.
      if (i == 9 && b > 1) return 0;
      *value = x | (static_cast<uint64_t>(b) << shift);
      return i + 1;
    }
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return 0;
}

Error CycleError(const cid::Cid& c) {
  return Error::Format("pin set cycle: %s links back to one of its ancestors",
                       c.String().c_str());
}

// The bucket links of a set node: the first fanout links of the node.
struct Buckets {
  // Holding the node keeps its Links alive for as long as the walk uses these buckets.
  merkledag::NodePtr node;
  size_t fanout;
  size_t size() const { return fanout; }
  const merkledag::Link& operator[](size_t i) const { return node->Links[i]; }
};

}  // namespace

void SetRandomSourceForTest(RandomSource source) { random_source.store(source); }

Result<uint32_t> randomSeed() {
  unsigned char b[4];
  RandomSource source = random_source.load();
  if (Error err = (source != nullptr ? source : SystemRandom)(b, sizeof b)) return err;
  // The casts come before the shifts because an unsigned char is promoted to int, and b[3] << 24
  // could then reach the sign bit.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint32_t hash(uint32_t seed, const cid::Cid& c) {
  constexpr uint32_t kOffsetBasis = 2166136261u;
  constexpr uint32_t kPrime = 16777619u;
  uint32_t h = kOffsetBasis;
  for (int i = 0; i < 4; ++i) {
    h ^= (seed >> (8 * i)) & 0xff;
    h *= kPrime;
  }
  // Taking the bytes as unsigned char keeps values from 0x80 up from being sign-extended, which
  // would disturb the upper bits of h.
  for (unsigned char ch : c.Bytes()) {
    h ^= ch;
    h *= kPrime;
  }
  return h;
}

itemIterator getCidListIterator(std::vector<cid::Cid> cids) {
  // The state is behind shared pointers, so copies of the iterator share one position. Once at the
  // end it returns nullopt on every further call, which storeItems relies on.
  auto list = std::make_shared<std::vector<cid::Cid>>(std::move(cids));
  auto pos = std::make_shared<size_t>(0);
  return [list, pos]() -> std::optional<cid::Cid> {
    if (*pos >= list->size()) return std::nullopt;
    return (*list)[(*pos)++];
  };
}

Error writeHdr(merkledag::Node& n, const pb::Set& hdr) {
  // Encoding comes first, so a failure leaves n as it was.
  Result<std::string> enc = hdr.Marshal();
  if (!enc.ok()) return enc.error();
  std::string data;
  data.reserve(10 + enc->size());
  protowire::AppendVarint(&data, enc->size());
  data += *enc;
  n.SetData(std::move(data));
  return Error();
}

Result<pb::Set> readHdr(const merkledag::Node& n) {
  std::string_view data = n.Data();
  uint64_t hdr_len = 0;
  const size_t used = ReadHeaderLength(data, &hdr_len);
  if (used == 0) return Error::New("invalid Set header length");
  data.remove_prefix(used);
  if (hdr_len > data.size()) return Error::New("impossibly large Set header length");
  pb::Set hdr;
  if (Error err = hdr.Unmarshal(data.substr(0, hdr_len))) return err;
  if (hdr.GetVersion() != 1) {
    return Error::Format("unsupported Set version: %u", hdr.GetVersion());
  }
  // This bound is what lets the walk index Links[i] for every i below the fanout.
  if (hdr.GetFanout() > n.Links.size()) return Error::New("impossibly large Fanout");
  return hdr;
}

Result<merkledag::NodePtr> storeItems(chan::ContextPtr ctx, merkledag::DAGService& dag,
                                      uint64_t estimatedLen, const itemIterator& iter,
                                      const keyObserver& internalKeys) {
  // The seed is drawn before anything is reported or added, so a failing source leaves no trace of
  // this node.
  Result<uint32_t> seed = randomSeed();
  if (!seed.ok()) return seed.error();

  auto n = std::make_shared<merkledag::Node>();
  n->Links.reserve(kDefaultFanout + kMaxItems);
  const multihash::Multihash& empty_hash = emptyKey().hash();
  // The bucket slots must come first: bucket h is found by its position h, and items are appended
  // behind them.
  for (uint32_t i = 0; i < kDefaultFanout; ++i) n->Links.push_back(MakeLinkTo(empty_hash, 0));

  internalKeys(emptyKey());

  pb::Set hdr;
  hdr.Version = 1;
  hdr.Fanout = kDefaultFanout;
  hdr.Seed = *seed;
  if (Error err = writeHdr(*n, hdr)) return err;

  // The estimate alone decides whether this node holds items. If iter yields more than estimated,
  // up to kMaxItems stay here and the surplus falls through to the buckets below.
  if (estimatedLen < kMaxItems) {
    for (uint64_t i = 0; i < kMaxItems; ++i) {
      std::optional<cid::Cid> k = iter();
      if (!k) break;
      n->Links.push_back(MakeLinkTo(k->hash(), 0));
    }
    std::stable_sort(n->Links.begin() + kDefaultFanout, n->Links.end(), sortByHash());
  }

  std::array<std::vector<cid::Cid>, kDefaultFanout> buckets;
  // After the item branch this usually asks an exhausted iterator once more, so iter must keep
  // returning nullopt.
  while (std::optional<cid::Cid> k = iter()) {
    // Each child draws its own seed, so identifiers that met in one bucket here can separate a
    // level down. Equal binary forms never separate, hence the limit on repeats that storeItems
    // sets.
    const uint32_t h = hash(*seed, *k) % kDefaultFanout;
    buckets[h].push_back(std::move(*k));
  }

  for (uint32_t h = 0; h < kDefaultFanout; ++h) {
    if (buckets[h].empty()) continue;
    // The count is taken before the vector is moved into the iterator, which leaves nothing to
    // count.
    const uint64_t count = buckets[h].size();
    Result<merkledag::NodePtr> child =
        storeItems(ctx, dag, count, getCidListIterator(std::move(buckets[h])), internalKeys);
    if (!child.ok()) return child.error();
    Result<uint64_t> size = (*child)->Size();
    if (!size.ok()) return size.error();
    Result<cid::Cid> child_key = dag.Add(*child);
    if (!child_key.ok()) return child_key.error();
    internalKeys(*child_key);
    // The slot's placeholder is replaced only after the child has been stored, so a used bucket
    // never links to a child whose Add failed.
    n->Links[h] = MakeLinkTo(child_key->hash(), *size);
  }
  return n;
}

Result<merkledag::NodePtr> storeSet(chan::ContextPtr ctx, merkledag::DAGService& dag,
                                    const std::vector<cid::Cid>& cids,
                                    const keyObserver& internalKeys) {
  Result<merkledag::NodePtr> n =
      storeItems(ctx, dag, cids.size(), getCidListIterator(cids), internalKeys);
  if (!n.ok()) return n.error();
  Result<cid::Cid> k = dag.Add(*n);
  if (!k.ok()) return k.error();
  internalKeys(*k);
  return n;
}

Error walkItems(chan::ContextPtr ctx, merkledag::DAGService& dag, const merkledag::NodePtr& n,
                const walkerFunc& fn, const keyObserver& children, bool skipWalkedBuckets) {
  // A node's items are visited when it is entered, before its buckets, so
  // the order is that of a recursive depth-first walk.
  auto enter = [&fn](merkledag::NodePtr node) -> Result<std::optional<Buckets>> {
    Result<pb::Set> hdr = readHdr(*node);
    if (!hdr.ok()) return hdr.error();
    const size_t fanout = hdr->GetFanout();
    // This reference stays valid because node is moved into the result only after the loop.
    const merkledag::LinkList& links = node->Links;
    for (size_t i = fanout; i < links.size(); ++i) {
      if (Error err = fn(i - fanout, links[i])) return err;
    }
    return std::optional<Buckets>(Buckets{std::move(node), fanout});
  };
  // The empty bucket is reported but not walked.
  auto report = [&children](const merkledag::Link&, const cid::Cid& c) {
    children(c);
    return c.Equals(emptyKey()) ? LinkStep::kSkip : LinkStep::kFollow;
  };
  // The root does not pass through open_bucket, so it is not entered here; its key goes to
  // WalkDepthFirst separately.
  cid::Set walked;
  auto open_bucket = [&](const merkledag::Link& link,
                         const cid::Cid& c) -> Result<std::optional<Buckets>> {
    if (skipWalkedBuckets && !walked.Visit(c)) return std::optional<Buckets>();
    Result<merkledag::NodePtr> child = link.GetNode(ctx, dag);
    if (!child.ok()) return child.error();
    return enter(std::move(*child));
  };

  std::string root_key = n->Multihash().bytes();
  Result<std::optional<Buckets>> root = enter(n);
  if (!root.ok()) return root.error();
  auto never = [] { return false; };
  // Both dereferences are valid: enter returns a filled optional whenever it succeeds.
  return WalkDepthFirst(std::move(**root), std::move(root_key), report, open_bucket, never,
                        CycleError);
}

Result<std::vector<cid::Cid>> loadSet(chan::ContextPtr ctx, merkledag::DAGService& dag,
                                      const merkledag::NodePtr& root, std::string_view name,
                                      const keyObserver& internalKeys, bool skipWalkedBuckets) {
  Result<merkledag::Link> l = root->GetNodeLink(name);
  if (!l.ok()) return l.error();
  // The target is reported before it is fetched, so internalKeys sees it even when the fetch
  // fails.
  internalKeys(cid::NewV0(l->Hash));
  Result<merkledag::NodePtr> n = l->GetNode(ctx, dag);
  if (!n.ok()) return n.error();
  std::vector<cid::Cid> res;
  auto walk = [&res](size_t, const merkledag::Link& link) -> Error {
    res.push_back(cid::NewV0(link.Hash));
    return Error();
  };
  if (Error err = walkItems(ctx, dag, *n, walk, internalKeys, skipWalkedBuckets)) return err;
  return res;
}

}  // namespace vune::pin
