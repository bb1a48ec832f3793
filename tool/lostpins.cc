#include "tool/lostpins.h"

#include <algorithm>
#include <utility>

#include "chan/context.h"
#include "tool/header.h"

namespace vune::tool {

Error ProcessObject(merkledag::DAGService& dag, const cid::Cid& c, cid::Set& seen,
                    const cid::Set& pinned, cid::Set& missing) {
  const chan::ContextPtr ctx = chan::Background();
  // Taking the next identifier from the top of the stack and testing `seen`
  // only then gives the order of a recursive visit: bucket j is looked at
  // after the whole subtree of bucket j-1.
  std::vector<cid::Cid> stack;
  stack.push_back(c);
  while (!stack.empty()) {
    cid::Cid cur = std::move(stack.back());
    stack.pop_back();
    if (!seen.Visit(cur)) continue;
    Result<merkledag::NodePtr> got = dag.Get(ctx, cur);
    if (!got.ok()) continue;
    const merkledag::Node& node = **got;
    Result<Set> hdr = ReadSetHeader(node.Data());
    if (!hdr.ok() || hdr->GetVersion() != 1) continue;
    const size_t links = node.Links.size();
    const size_t fanout = std::min<size_t>(hdr->GetFanout(), links);
    for (size_t i = fanout; i < links; ++i) {
      cid::Cid item = cid::NewV0(node.Links[i].Hash);
      if (!pinned.Has(item)) missing.Add(item);
    }
    // Pushed in reverse so that bucket 0 is visited first.
    for (size_t i = fanout; i-- > 0;) stack.push_back(cid::NewV0(node.Links[i].Hash));
  }
  return Error();
}

Result<std::vector<cid::Cid>> FindMaybeLostPins(blockstore::Blockstore& bs,
                                                merkledag::DAGService& dag, pin::Pinner& pinner) {
  cid::Set pinned;
  for (const cid::Cid& c : pinner.RecursiveKeys()) pinned.Add(c);
  for (const cid::Cid& c : pinner.DirectKeys()) pinned.Add(c);
  cid::Set seen;
  Result<std::shared_ptr<blockstore::CidChan>> keys = bs.AllKeysChan(chan::Background());
  if (!keys.ok()) return keys.error();
  cid::Set missing;
  while (std::optional<cid::Cid> c = (*keys)->Recv()) {
    if (Error err = ProcessObject(dag, *c, seen, pinned, missing)) return err;
  }
  return missing.Keys();
}

}  // namespace vune::tool
