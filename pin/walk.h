// The depth-first walk the pinner's searches share: below a recursive pin's
// root (is an identifier pinned indirectly, and via which root) and through
// the buckets of a stored pin set.
//
// The walk keeps its own stack rather than recursing, so a deep graph cannot
// exhaust the thread's stack, and it checks every link against the nodes on
// the current path from the root: a graph read from disk is not always
// acyclic (nothing checks a block's hash there), and a link back to an
// ancestor would otherwise be followed forever. Internal to the pin package.
#ifndef VUNE_PIN_WALK_H_
#define VUNE_PIN_WALK_H_

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cid/cid.h"
#include "merkledag/node.h"

namespace vune::pin {

// What the walk does with a link that the caller has looked at.
enum class LinkStep {
  kFollow,  // check it for a cycle, then ask expand for its target's links
  kSkip,    // go on to the next link
  kStop,    // end the walk at once, without an error
};

// Walks the graph below a root depth-first, each link's subtree before the
// next link, as a recursive search would.
//
// Links is what the walk follows of one node: a movable type with size() and
// operator[](size_t) giving const merkledag::Link&. root holds the root's
// links, root_key its place among the nodes on the path (its multihash
// bytes). For each link of the node on top, in order:
//   1. c is the link's target as a version-0 identifier, and
//      visit(link, c) -> LinkStep says what to do with it;
//   2. a target already on the path ends the walk with cycle_error(c);
//   3. expand(link, c) -> Result<std::optional<Links>> gives the target's
//      links: an error ends the walk with it, nullopt skips the target, and
//      otherwise the target is entered (keyed by c.Bytes()) and its links
//      walked next.
// When the links of a node other than the root are all walked, the node
// leaves the path and subtree_done() -> bool is asked; true ends the walk
// without an error. Returns no error when the walk ends (or stops) without
// one. Runs on the calling thread; the callables run there too.
template <class Links, class Visit, class Expand, class SubtreeDone, class CycleError>
Error WalkDepthFirst(Links root, std::string root_key, Visit&& visit, Expand&& expand,
                     SubtreeDone&& subtree_done, CycleError&& cycle_error) {
  // One frame per node on the current path: its links and the next one to
  // follow.
  struct Frame {
    Links links;
    size_t next;
    std::string key;  // multihash bytes, the node's place in on_path
  };
  std::vector<Frame> stack;
  std::unordered_set<std::string> on_path;

  on_path.insert(root_key);
  stack.push_back(Frame{std::move(root), 0, std::move(root_key)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.links.size()) {
      on_path.erase(top.key);
      stack.pop_back();
      if (!stack.empty() && subtree_done()) return Error();
      continue;
    }
    const merkledag::Link& link = top.links[top.next++];
    const cid::Cid c = cid::NewV0(link.Hash);
    const LinkStep step = visit(link, c);
    if (step == LinkStep::kStop) return Error();
    if (step == LinkStep::kSkip) continue;
    if (on_path.count(c.Bytes()) != 0) return cycle_error(c);
    Result<std::optional<Links>> links = expand(link, c);
    if (!links.ok()) return links.error();
    if (!links->has_value()) continue;
    on_path.insert(c.Bytes());
    stack.push_back(Frame{std::move(**links), 0, c.Bytes()});
  }
  return Error();
}

}  // namespace vune::pin

#endif  // VUNE_PIN_WALK_H_
