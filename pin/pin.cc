/*
 * Keeps three sets of identifiers, the recursive, direct and internal pins, and answers whether
 * something is pinned. Questions about indirect pins are answered by walking the graphs below the
 * recursive roots, so they can be slow and can fail on a read. Changes stay in memory until Flush
 * writes both pin lists as nodes under one root and stores the root's identifier under a fixed
 * datastore key; LoadPinner follows the same path backwards. Init() has to run first, as it makes
 * that key and the other shared values.
 */
#include "pin/pin.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/abort.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "base/scope_guard.h"
#include "datastore/key.h"
#include "log/log.h"
#include "pin/internal/pb/header.h"
#include "pin/set.h"
#include "pin/walk.h"

namespace vune::pin {

namespace {

constexpr std::string_view kEmptyKeyText = "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n";

// Null until Init() sets them, and never freed; pinDatastoreKey() and emptyKey() dereference
// without a test.
const log::EventLogger* logger = nullptr;
const datastore::Key* pin_datastore_key = nullptr;
const cid::Cid* empty_key = nullptr;

const char* ModeName(PinMode mode) {
  switch (mode) {
    case Recursive:
      return "recursive";
    case Direct:
      return "direct";
    case Indirect:
      return "indirect";
    case Internal:
      return "internal";
    case NotPinned:
      return "not pinned";
    case Any:
      return "any";
    default:
      return "";
  }
}

Error CycleError(const cid::Cid& c) {
  return Error::Format("DAG cycle: %s links back to one of its ancestors", c.String().c_str());
}

// The expand step of a walk below a root: a target's links, from ds.
auto LinksOf(merkledag::LinkService& ds) {
  // The callable holds ds by reference, so ds must outlive the walk. It reads with a background
  // context, which means that a caller's cancellation does not reach a walk.
  return [&ds](const merkledag::Link&,
               const cid::Cid& c) -> Result<std::optional<merkledag::LinkList>> {
    Result<merkledag::LinkList> links = ds.GetLinks(chan::Background(), c);
    if (!links.ok()) return links.error();
    return std::optional<merkledag::LinkList>(std::move(*links));
  };
}

cid::Set cidSetWithValues(const std::vector<cid::Cid>& cids) {
  cid::Set out;
  for (const cid::Cid& c : cids) out.Add(c);
  return out;
}

// dserv_ serves the pinned graphs, and internal_ the nodes that store the pin lists.
class pinner final : public Pinner {
 public:
  pinner(cid::Set recursePin, cid::Set directPin, cid::Set internalPin,
         merkledag::DAGServicePtr dserv, merkledag::DAGServicePtr internal,
         std::shared_ptr<datastore::Datastore> dstore)
      : recursePin_(std::move(recursePin)),
        directPin_(std::move(directPin)),
        internalPin_(std::move(internalPin)),
        dserv_(std::move(dserv)),
        internal_(std::move(internal)),
        dstore_(std::move(dstore)) {}

  Result<std::vector<Pinned>> CheckIfPinned(const std::vector<cid::Cid>& cids) override;
  std::vector<cid::Cid> DirectKeys() override { return directPin_.Keys(); }
  Error Flush() override;
  std::vector<cid::Cid> InternalPins() override;
  Result<PinState> IsPinned(const cid::Cid& c) override;
  Result<PinState> IsPinnedWithType(const cid::Cid& c, PinMode mode) override;
  Error Pin(chan::ContextPtr ctx, const merkledag::NodePtr& node, bool recurse) override;
  void PinWithMode(const cid::Cid& c, PinMode mode) override;
  std::vector<cid::Cid> RecursiveKeys() override { return recursePin_.Keys(); }
  void RemovePinWithMode(const cid::Cid& c, PinMode mode) override;
  Error Unpin(chan::ContextPtr ctx, const cid::Cid& c, bool recursive) override;

 private:
  // The answers of IsPinnedWithType; the caller holds the lock.
  Result<PinState> isPinnedWithType(const cid::Cid& c, PinMode mode);
  bool isInternalPin(const cid::Cid& c) const { return internalPin_.Has(c); }

  // Walks below rk (links first to last, each subtree before the next link),
  // recording every member of *toCheck met as pinned via rk and removing it;
  // returns as soon as *toCheck is empty after a subtree.
  Error checkChildren(const cid::Cid& rk, cid::Set* toCheck, std::vector<Pinned>* out);

  std::shared_mutex lock_;
  cid::Set recursePin_;
  cid::Set directPin_;
  cid::Set internalPin_;
  const merkledag::DAGServicePtr dserv_;
  const merkledag::DAGServicePtr internal_;
  const std::shared_ptr<datastore::Datastore> dstore_;
};

// Looks in the cheap sets before the costly walk, and returns as soon as the asked mode is
// settled, so only Indirect and Any reach the walk. With Any the order decides the answer: an
// identifier that is both recursive and direct reports "recursive".
Result<PinState> pinner::isPinnedWithType(const cid::Cid& c, PinMode mode) {
  switch (mode) {
    case Any:
    case Direct:
    case Indirect:
    case Recursive:
    case Internal:
      break;
    default:
      return Error::Format("Invalid Pin Mode '%" PRId64 "', must be one of {%" PRId64 ", %" PRId64
                           ", %" PRId64 ", %" PRId64 ", %" PRId64 "}",
                           mode, Direct, Indirect, Recursive, Internal, Any);
  }
  if ((mode == Recursive || mode == Any) && recursePin_.Has(c)) {
    return PinState{"recursive", true};
  }
  if (mode == Recursive) return PinState{};
  if ((mode == Direct || mode == Any) && directPin_.Has(c)) return PinState{"direct", true};
  if (mode == Direct) return PinState{};
  if ((mode == Internal || mode == Any) && isInternalPin(c)) {
    return PinState{"internal", true};
  }
  if (mode == Internal) return PinState{};

  // Indirect: below some recursive root, by multihash.
  const key::Key child(c.hash().bytes());
  // Each root costs a walk of its own, and a failed read ends the search with an error, even if a
  // later root would have had the answer.
  for (const cid::Cid& rk : recursePin_.Keys()) {
    Result<bool> has = hasChild(*dserv_, rk, child);
    if (!has.ok()) return has.error();
    if (*has) return PinState{rk.String(), true};
  }
  return PinState{};
}

Result<PinState> pinner::IsPinned(const cid::Cid& c) {
  std::shared_lock<std::shared_mutex> l(lock_);
  return isPinnedWithType(c, Any);
}

Result<PinState> pinner::IsPinnedWithType(const cid::Cid& c, PinMode mode) {
  std::shared_lock<std::shared_mutex> l(lock_);
  return isPinnedWithType(c, mode);
}

Error pinner::Pin(chan::ContextPtr ctx, const merkledag::NodePtr& node, bool recurse) {
  // The exclusive lock is held across the fetch, so other calls that take the lock wait until it
  // ends.
  std::unique_lock<std::shared_mutex> l(lock_);
  const cid::Cid c = node->Cid();
  if (recurse) {
    if (recursePin_.Has(c)) return Error();
    const bool was_direct = directPin_.Has(c);
    // A recursive pin takes the place of a direct one, so c ends up in one of the two sets: the
    // recursive one on success, the direct one again on failure.
    if (was_direct) directPin_.Remove(c);
    if (Error err = merkledag::FetchGraph(ctx, c, dserv_)) {
      // The graph is not all here: keep the pin the caller had.
      if (was_direct) directPin_.Add(c);
      return err;
    }
    recursePin_.Add(c);
    return Error();
  }
  Result<merkledag::NodePtr> got = dserv_->Get(ctx, c);
  if (!got.ok()) return got.error();
  if (recursePin_.Has(c)) {
    return Error::Format("%s already pinned recursively",
                         key::Key(c.hash().bytes()).B58String().c_str());
  }
  directPin_.Add(c);
  return Error();
}

Error pinner::Unpin(chan::ContextPtr /*ctx*/, const cid::Cid& c, bool recursive) {
  std::unique_lock<std::shared_mutex> l(lock_);
  // Calls the helper that takes no lock: IsPinned would lock lock_ a second time in the same
  // thread. For an identifier in none of the sets this walks the recursive graphs under the
  // exclusive lock.
  Result<PinState> st = isPinnedWithType(c, Any);
  if (!st.ok()) return st.error();
  if (!st->pinned) return ErrNotPinned();
  if (st->reason == "direct") {
    directPin_.Remove(c);
    return Error();
  }
  if (st->reason == "recursive") {
    if (!recursive) return Error::Format("%s is pinned recursively", c.String().c_str());
    recursePin_.Remove(c);
    return Error();
  }
  return Error::Format("%s is pinned indirectly under %s", c.String().c_str(),
                       st->reason.c_str());
}

Error pinner::checkChildren(const cid::Cid& rk, cid::Set* toCheck, std::vector<Pinned>* out) {
  const chan::ContextPtr bg = chan::Background();
  Result<merkledag::LinkList> root_links = dserv_->GetLinks(bg, rk);
  if (!root_links.ok()) return root_links.error();
  auto record = [&](const merkledag::Link&, const cid::Cid& c) {
    // Taking c out of the set means one entry even if several paths or roots lead to it; the first
    // root to reach it becomes Via.
    if (toCheck->Has(c)) {
      out->push_back(Pinned{c, Indirect, rk});
      toCheck->Remove(c);
    }
    // A hit is followed as well, since other wanted identifiers may lie below it.
    return LinkStep::kFollow;
  };
  // A subtree is done: the search ends once every identifier is found.
  auto all_found = [toCheck] { return toCheck->Len() == 0; };
  return WalkDepthFirst(std::move(*root_links), rk.hash().bytes(), record, LinksOf(*dserv_),
                        all_found, CycleError);
}

Result<std::vector<Pinned>> pinner::CheckIfPinned(const std::vector<cid::Cid>& cids) {
  std::shared_lock<std::shared_mutex> l(lock_);
  // The answers do not follow the input order: pins found in the sets come first, then indirect
  // ones in walk order, then the rest. For inputs A, B, C with A unpinned, B direct and C below a
  // root, the result is B, C, A. A duplicate found in the sets is listed twice, but one that
  // reaches toCheck is merged into a single entry.
  std::vector<Pinned> pinned;
  pinned.reserve(cids.size());
  cid::Set toCheck;
  for (const cid::Cid& c : cids) {
    if (recursePin_.Has(c)) {
      pinned.push_back(Pinned{c, Recursive, cid::Cid()});
    } else if (directPin_.Has(c)) {
      pinned.push_back(Pinned{c, Direct, cid::Cid()});
    } else if (isInternalPin(c)) {
      pinned.push_back(Pinned{c, Internal, cid::Cid()});
    } else {
      toCheck.Add(c);
    }
  }
  for (const cid::Cid& rk : recursePin_.Keys()) {
    if (Error err = checkChildren(rk, &toCheck, &pinned)) return err;
    if (toCheck.Len() == 0) break;
  }
  for (const cid::Cid& c : toCheck.Keys()) pinned.push_back(Pinned{c, NotPinned, cid::Cid()});
  return pinned;
}

// Changes the set in memory without fetching the node or looking at the other sets, so an
// identifier can be put in both. Modes other than Recursive and Direct change nothing here, while
// RemovePinWithMode aborts on them.
void pinner::PinWithMode(const cid::Cid& c, PinMode mode) {
  std::unique_lock<std::shared_mutex> l(lock_);
  if (mode == Recursive) {
    recursePin_.Add(c);
  } else if (mode == Direct) {
    directPin_.Add(c);
  }
}

void pinner::RemovePinWithMode(const cid::Cid& c, PinMode mode) {
  std::unique_lock<std::shared_mutex> l(lock_);
  if (mode == Recursive) {
    recursePin_.Remove(c);
    return;
  }
  if (mode == Direct) {
    directPin_.Remove(c);
    return;
  }
  // Released first, so that nothing Abort sets off finds the lock held by this thread.
  l.unlock();
  Abort("panic: unrecognized pin type");
}

std::vector<cid::Cid> pinner::InternalPins() {
  std::unique_lock<std::shared_mutex> l(lock_);
  return internalPin_.Keys();
}

Error pinner::Flush() {
  // Held to the end, so Pin, Unpin and the mode calls cannot change the sets between the two lists
  // being stored and the new root being recorded.
  std::unique_lock<std::shared_mutex> l(lock_);
  const chan::ContextPtr ctx = chan::Background();
  cid::Set internalset;
  const keyObserver record = [&internalset](const cid::Cid& c) { internalset.Add(c); };

  auto root = std::make_shared<merkledag::Node>();
  {
    Result<merkledag::NodePtr> n = storeSet(ctx, *internal_, directPin_.Keys(), record);
    if (!n.ok()) return n.error();
    // The link names "direct" and "recursive" are the ones LoadPinner asks loadSet for, so both
    // sides have to change together.
    if (Error err = root->AddNodeLink("direct", *n)) return err;
  }
  {
    Result<merkledag::NodePtr> n = storeSet(ctx, *internal_, recursePin_.Keys(), record);
    if (!n.ok()) return n.error();
    if (Error err = root->AddNodeLink("recursive", *n)) return err;
  }
  // Every empty bucket link names the empty node; storeItems has already
  // reported its identifier.
  Result<cid::Cid> empty = internal_->Add(std::make_shared<merkledag::Node>());
  if (!empty.ok()) return empty.error();

  // The root goes in after both links are attached, because its identifier is derived from its
  // content. storeSet never sees this node, so its identifier is added to internalset by hand.
  Result<cid::Cid> k = internal_->Add(root);
  if (!k.ok()) return k.error();
  internalset.Add(*k);

  // This is the switch to the new state. An error at any earlier step returns with the old root
  // still recorded, though new nodes may already be in internal_.
  if (Error err = dstore_->Put(pinDatastoreKey(), datastore::Value(k->Bytes()))) {
    return Error::Format("cannot store pin state: %s", err.message().c_str());
  }
  // Replaced last, so after a failure the internal pins still describe the old root.
  internalPin_ = std::move(internalset);
  return Error();
}

}  // namespace

std::string Pinned::String() const {
  switch (Mode) {
    case Indirect:
      return "pinned via " + Via.String();
    case NotPinned:
      return "not pinned";
    default:
      return std::string("pinned: ") + ModeName(Mode);
  }
}

VUNE_DEFINE_ERROR(ErrNotPinned, "not pinned")

const datastore::Key& pinDatastoreKey() { return *pin_datastore_key; }

const cid::Cid& emptyKey() { return *empty_key; }

Result<bool> hasChild(merkledag::LinkService& ds, const cid::Cid& root, const key::Key& child) {
  Result<merkledag::LinkList> root_links = ds.GetLinks(chan::Background(), root);
  if (!root_links.ok()) return root_links.error();
  bool found = false;
  auto match = [&](const merkledag::Link& link, const cid::Cid&) {
    // Assigned for every link visited; stopping at the first match keeps a later link from setting
    // it back to false.
    found = link.Hash.bytes() == child.bytes();
    return found ? LinkStep::kStop : LinkStep::kFollow;
  };
  auto never = [] { return false; };
  if (Error err = WalkDepthFirst(std::move(*root_links), root.hash().bytes(), match, LinksOf(ds),
                                 never, CycleError)) {
    return err;
  }
  return found;
}

Result<PinnerPtr> LoadPinner(std::shared_ptr<datastore::Datastore> d,
                             merkledag::DAGServicePtr dserv, merkledag::DAGServicePtr internal) {
  Result<datastore::Value> root_key = d->Get(pinDatastoreKey());
  if (!root_key.ok()) {
    return Error::Format("cannot load pin state: %s", root_key.error().message().c_str());
  }
  if (!root_key->is_bytes()) {
    return Error::Format("cannot load pin state: %s was not bytes",
                         pinDatastoreKey().String().c_str());
  }
  Result<cid::Cid> rootCid = cid::Cast(root_key->bytes());
  if (!rootCid.ok()) return rootCid.error();

  // One five-second limit covers the root and both pin lists together, not each read. The guard
  // runs cancel on every return, including the error ones.
  auto [ctx, cancel] = chan::WithTimeout(chan::Background(), std::chrono::seconds(5));
  ScopeGuard cancel_on_exit(std::move(cancel));

  Result<merkledag::NodePtr> root = internal->Get(ctx, *rootCid);
  if (!root.ok()) {
    return Error::Format("cannot find pinning root object: %s", root.error().message().c_str());
  }

  cid::Set internalset;
  // As in Flush, the root is added by hand; both loads then add to this same set through one
  // observer.
  internalset.Add(*rootCid);
  const keyObserver record = [&internalset](const cid::Cid& c) { internalset.Add(c); };

  Result<std::vector<cid::Cid>> recurse =
      loadSet(ctx, *internal, *root, "recursive", record, /*skipWalkedBuckets=*/true);
  if (!recurse.ok()) {
    return Error::Format("cannot load recursive pins: %s", recurse.error().message().c_str());
  }
  cid::Set recursePin = cidSetWithValues(*recurse);

  Result<std::vector<cid::Cid>> direct =
      loadSet(ctx, *internal, *root, "direct", record, /*skipWalkedBuckets=*/true);
  if (!direct.ok()) {
    return Error::Format("cannot load direct pins: %s", direct.error().message().c_str());
  }
  cid::Set directPin = cidSetWithValues(*direct);

  return PinnerPtr(std::make_shared<pinner>(std::move(recursePin), std::move(directPin),
                                            std::move(internalset), std::move(dserv),
                                            std::move(internal), std::move(d)));
}

void Init() {
  static InitOnce once;
  // The order counts: the packages are set up before this code takes a logger, builds a key and
  // decodes an identifier with them.
  once.Run([] {
    log::Init();
    cid::Init();
    datastore::Init();
    merkledag::Init();
    pb::Init();

    logger = &log::Logger("pin");
    pin_datastore_key = new datastore::Key(datastore::NewKey("/local/pins"));
    ErrNotPinned();
    Result<cid::Cid> empty = cid::Decode(kEmptyKeyText);
    // The constant has to decode, since emptyKey() hands out the result; _exit ends the process
    // without running destructors or exit handlers.
    if (!empty.ok()) {
      VLOG_ERROR(*logger, "failed to decode empty key constant");
      ::_exit(1);
    }
    empty_key = new cid::Cid(std::move(*empty));
  });
}

}  // namespace vune::pin
