/*
 * Converts nodes to bytes and back while keeping the cached encoding and identifier in step.
 * Decoding fills the links, the data and the received bytes but no identifier. Cid, Multihash,
 * RawData and Size go through EncodeProtobuf, which fills whichever cache is empty. SetData and
 * AddNodeLink clear both caches, so the next of those calls encodes afresh.
 */
#include "merkledag/node.h"

#include <algorithm>
#include <cstring>

#include "base/abort.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "log/log.h"
#include "merkledag/merkledag.h"
#include "merkledag/pb/merkledag.h"
#include "vune-util/util.h"

namespace vune::merkledag {

VUNE_DEFINE_ERROR(ErrNotFound, "merkledag: not found")
VUNE_DEFINE_ERROR(ErrLinkNotFound, "no link by that name")

namespace {

// Byte-wise, as unsigned bytes.
bool NameLess(const Link& a, const Link& b) {
  const std::string& x = a.Name;
  const std::string& y = b.Name;
  // Compares the common length and lets the shorter name win a tie: "ab" against "abc" is equal
  // over 2 bytes, then 2 < 3 decides.
  int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
  return c < 0 || (c == 0 && x.size() < y.size());
}

// Links put in order before an encoding is made, and the encoding itself:
// every link with its name and size (also when empty or 0), the data only
// when non-empty.
Result<std::string> MarshalSorted(const LinkList& links, const std::string& data) {
  // Writes the links in the order given, so callers sort first; another order would give other
  // bytes and another hash.
  pb::PBNode pbn;
  pbn.Links.resize(links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    pb::PBLink& pl = pbn.Links[i];
    pl.Hash = links[i].Hash.bytes();
    pl.Name = links[i].Name;
    pl.Tsize = links[i].Size;
  }
  if (!data.empty()) pbn.Data = data;
  auto out = pbn.Marshal();
  if (!out.ok()) return Error::Format("Marshal failed. %s", out.error().message().c_str());
  return out;
}

}  // namespace

bool LinkSlice::Less(size_t i, size_t j) const { return NameLess(links_[i], links_[j]); }

void LinkSlice::StableSort() {
  if (std::is_sorted(links_.begin(), links_.end(), NameLess)) return;
  std::stable_sort(links_.begin(), links_.end(), NameLess);
}

Result<NodePtr> Link::GetNode(chan::ContextPtr ctx, DAGService& serv) const {
  return serv.Get(std::move(ctx), cid::NewV0(Hash));
}

Error Node::unmarshal(std::string encoded) {
  pb::PBNode pbn;
  if (Error err = pbn.Unmarshal(encoded)) {
    return Error::Format("Unmarshal failed. %s", err.message().c_str());
  }
  Links.clear();
  Links.reserve(pbn.Links.size());
  // Sorting waits until after the loop, so i in the error text is the link's position in the
  // received bytes. A failure here leaves Links partly filled, which goes unseen because
  // DecodeProtobuf then drops the node.
  for (size_t i = 0; i < pbn.Links.size(); ++i) {
    pb::PBLink& pl = pbn.Links[i];
    // An absent hash is empty and fails validation like any bad hash.
    auto mh = multihash::Cast(pl.Hash.has_value() ? std::move(*pl.Hash) : std::string());
    if (!mh.ok()) {
      return Error::Format("Link hash #%zu is not valid multihash. %s", i,
                           mh.error().message().c_str());
    }
    Link& link = Links.emplace_back();
    if (pl.Name.has_value()) link.Name = std::move(*pl.Name);
    link.Size = pl.Tsize.value_or(0);
    link.Hash = std::move(mh).value();
  }
  LinkSlice(Links).StableSort();
  data_ = pbn.Data.has_value() ? std::move(*pbn.Data) : std::string();
  // The received bytes stay the node's encoding, whatever their link order.
  encoded_ = std::move(encoded);
  cached_.reset();
  return Error();
}

Result<NodePtr> DecodeProtobuf(std::string encoded) {
  auto n = std::make_shared<Node>();
  if (Error err = n->unmarshal(std::move(encoded))) {
    return Error::Format("incorrectly formatted merkledag node: %s", err.message().c_str());
  }
  return n;
}

Result<std::string> Node::Marshal() {
  LinkSlice(Links).StableSort();
  return MarshalSorted(Links, data_);
}

Result<std::string_view> Node::EncodeProtobuf(bool force) {
  LinkSlice(Links).StableSort();
  if (!encoded_.has_value() || force) {
    // Both caches go before the attempt, so a failed encoding cannot leave an old identifier
    // behind.
    cached_.reset();
    encoded_.reset();
    auto m = MarshalSorted(Links, data_);
    if (!m.ok()) return m.error();
    encoded_ = std::move(m).value();
  }
  // Separate from the encoding step because a decoded node has its bytes but no identifier yet.
  // One placed by SetCachedCid is kept.
  if (!cached_.has_value()) cached_ = cid::NewV0(util::Hash(*encoded_));
  return std::string_view(*encoded_);
}

multihash::Multihash Node::Multihash() {
  auto e = EncodeProtobuf(false);
  // The return type has no room for an error, so a failed encoding ends the process.
  if (!e.ok()) Abort(e.error().message());
  return cached_->hash();
}

cid::Cid Node::Cid() { return cid::NewV0(Multihash()); }

const std::string& Node::RawData() {
  // A reference must outlive the call, hence a static string, which is never destroyed.
  static const NoDestructor<std::string> empty;
  if (!EncodeProtobuf(false).ok()) return *empty;
  return *encoded_;
}

std::string Node::String() { return Cid().String(); }

std::map<std::string, std::any> Node::Loggable() { return {{"node", std::any(String())}}; }

Result<uint64_t> Node::Size() {
  auto e = EncodeProtobuf(false);
  if (!e.ok()) return e.error();
  uint64_t s = e->size();
  // Adds recorded sizes per link, so a target linked twice counts twice.
  for (const Link& l : Links) s += l.Size;
  return s;
}

void Node::SetData(std::string d) {
  encoded_.reset();
  cached_.reset();
  data_ = std::move(d);
}

Error Node::AddNodeLink(std::string name, const NodePtr& that) {
  encoded_.reset();
  cached_.reset();
  // Hash and size are taken from the target now; changing it later does not update this link.
  auto l = MakeLink(that);
  if (!l.ok()) return l.error();
  l->Name = std::move(name);
  Links.push_back(std::move(l).value());
  return Error();
}

Result<Link> Node::GetNodeLink(std::string_view name) const {
  for (const Link& l : Links) {
    if (l.Name == name) return l;
  }
  return ErrLinkNotFound();
}

void Node::SetCachedCid(cid::Cid c) {
  // Without an encoding, the next EncodeProtobuf would drop c and compute an identifier of its
  // own.
  if (!encoded_.has_value()) (void)EncodeProtobuf(false);
  cached_ = std::move(c);
}

Result<Link> MakeLink(const NodePtr& n) {
  // Size comes first: it returns an encoding failure, where Multihash would abort, and leaves the
  // caches filled for the Multihash call.
  auto size = n->Size();
  if (!size.ok()) return size.error();
  Link l;
  l.Size = *size;
  l.Hash = n->Multihash();
  return l;
}

void Init() {
  static InitOnce once;
  once.Run([] {
    blocks::Init();
    blockservice::Init();
    pb::Init();
    cid::Init();
    util::Init();
    log::Init();
    (void)log::Logger("merkledag");
    ErrNotFound();
    ErrLinkNotFound();
  });
}

}  // namespace vune::merkledag
