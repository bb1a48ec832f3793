#include "tool/lostpins.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "chan/context.h"
#include "merkledag/readahead.h"
#include "tool/header.h"

namespace vune::tool {

namespace {

// The number of buckets of a pin-set object (its fanout, at most its link
// count), or nullopt when the node is none: its data holds no version-1
// header.
std::optional<size_t> Buckets(const merkledag::Node& node) {
  Result<Set> hdr = ReadSetHeader(node.Data());
  if (!hdr.ok() || hdr->GetVersion() != 1) return std::nullopt;
  return std::min<size_t>(hdr->GetFanout(), node.Links.size());
}

// Adds the items of a pin-set object with `buckets` buckets that `pinned`
// lacks to `missing`, then pushes its buckets on the stack in reverse, so
// that bucket 0 is visited first.
void Examine(const merkledag::Node& node, size_t buckets, const cid::Set& pinned, cid::Set& missing,
             std::vector<cid::Cid>& stack) {
  const size_t links = node.Links.size();
  for (size_t i = buckets; i < links; ++i) {
    cid::Cid item = cid::NewV0(node.Links[i].Hash);
    if (!pinned.Has(item)) missing.Add(item);
  }
  for (size_t i = buckets; i-- > 0;) stack.push_back(cid::NewV0(node.Links[i].Hash));
}

// Visits the bucket targets on the stack, depth first. Taking the next
// identifier from the top of the stack and testing `seen` only then gives
// the order of a recursive visit: bucket j is looked at after the whole
// subtree of bucket j-1.
void VisitBuckets(merkledag::DAGService& dag, std::vector<cid::Cid>& stack, cid::Set& seen,
                  const cid::Set& pinned, cid::Set& missing) {
  const chan::ContextPtr ctx = chan::Background();
  while (!stack.empty()) {
    cid::Cid cur = std::move(stack.back());
    stack.pop_back();
    if (!seen.Visit(cur)) continue;
    Result<merkledag::NodePtr> got = dag.Get(ctx, cur);
    if (!got.ok()) continue;
    if (std::optional<size_t> buckets = Buckets(**got)) {
      Examine(**got, *buckets, pinned, missing, stack);
    }
  }
}

}  // namespace

Error ProcessListed(merkledag::DAGService& dag, const cid::Cid& c,
                    const Result<merkledag::NodePtr>& node, cid::Set& seen, const cid::Set& pinned,
                    cid::Set& missing) {
  if (!node.ok()) return Error();
  std::optional<size_t> buckets = Buckets(**node);
  if (!buckets || !seen.Visit(c)) return Error();
  std::vector<cid::Cid> stack;
  Examine(**node, *buckets, pinned, missing, stack);
  VisitBuckets(dag, stack, seen, pinned, missing);
  return Error();
}

Error ProcessObject(merkledag::DAGService& dag, const cid::Cid& c, cid::Set& seen,
                    const cid::Set& pinned, cid::Set& missing) {
  std::vector<cid::Cid> stack;
  stack.push_back(c);
  VisitBuckets(dag, stack, seen, pinned, missing);
  return Error();
}

Result<std::vector<cid::Cid>> FindMaybeLostPins(blockstore::Blockstore& bs,
                                                const merkledag::DAGServicePtr& dag,
                                                pin::Pinner& pinner) {
  cid::Set pinned;
  for (const cid::Cid& c : pinner.RecursiveKeys()) pinned.Add(c);
  for (const cid::Cid& c : pinner.DirectKeys()) pinned.Add(c);
  cid::Set seen;
  const chan::ContextPtr ctx = chan::Background();
  Result<std::shared_ptr<blockstore::CidChan>> keys = bs.AllKeysChan(ctx);
  if (!keys.ok()) return keys.error();
  blockstore::CidChan& listing = **keys;
  cid::Set missing;

  merkledag::ReadAhead reads(dag, ctx);
  // A listed pin-set object already examined as a bucket is not read again.
  auto submit = [&](cid::Cid c) {
    if (!seen.Has(c)) reads.Submit(std::move(c));
  };
  bool listing_open = true;
  for (;;) {
    // Identifiers the listing has ready go in while the window has room;
    // then a finished result (or one read here); the thread waits only when
    // neither is at hand: for a reader while the window is full or the
    // listing has ended, for the listing otherwise.
    if (listing_open && !reads.Full()) {
      std::optional<cid::Cid> c;
      if (listing.TryRecv(&c)) {
        if (c.has_value()) {
          submit(std::move(*c));
        } else {
          listing_open = false;
        }
        continue;
      }
    }
    std::optional<merkledag::ReadResult> r = reads.TryNext();
    if (!r.has_value() && (!listing_open || reads.Full())) r = reads.Next();
    if (r.has_value()) {
      if (Error err = ProcessListed(*dag, r->Cid, r->Node, seen, pinned, missing)) return err;
      continue;
    }
    if (!listing_open) break;
    std::optional<cid::Cid> c = listing.Recv();
    if (c.has_value()) {
      submit(std::move(*c));
    } else {
      listing_open = false;
    }
  }
  return missing.Keys();
}

}  // namespace vune::tool
