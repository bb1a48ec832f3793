// DAG nodes and links.
//
// A Node is the decoded form of a block holding a node message (see
// merkledag/pb/merkledag.h): data and a list of named links, each naming
// another node by its multihash and recording that node's cumulative size.
// A Node is also a Block: its bytes are its encoding and its identifier is
// the version-0 identifier (codec 112) of the SHA2-256 hash of them.
//
// The encoding decides the identifier, so the rules that shape it are part
// of the format:
//   - links are put in ascending byte-wise order of their names (unsigned
//     bytes) by a stable sort whenever a node is decoded or encoded; links
//     with equal names (pin-set nodes: all names empty) keep their order;
//   - every link is written with its name and size, also when empty or 0;
//     the data only when non-empty;
//   - a decoded node keeps the bytes it was decoded from as its encoding,
//     whatever their link order; RawData, Size and the identifier use them.
//
// Caches: `encoded` is the cached encoding; absent means "encode again", and
// a present empty string is a real encoding (the empty node). `cached` is the
// identifier, which belongs to the encoding: whatever drops or replaces the
// encoding drops it too. While an encoding is cached it is the node's
// identity, even if Links or the data were changed directly afterwards; only
// AddNodeLink, SetData and a forced EncodeProtobuf drop it.
//
// Thread safety: none. The reading operations (Cid, Multihash, RawData,
// String, Loggable, Size, Marshal, EncodeProtobuf, and MakeLink of a node)
// reorder Links in place and fill the caches, so a node is for one thread at
// a time; nodes pass between threads only through queues.
#ifndef VUNE_MERKLEDAG_NODE_H_
#define VUNE_MERKLEDAG_NODE_H_

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "blocks/blocks.h"
#include "chan/context.h"
#include "cid/cid.h"
#include "multihash/multihash.h"

namespace vune::merkledag {

class DAGService;
class Node;

// "merkledag: not found": the DAG service's Get of a block that is absent.
const Error& ErrNotFound();
// "no link by that name": GetNodeLink without a match.
const Error& ErrLinkNotFound();

// A named link to another node.
struct Link {
  std::string Name;           // may be empty
  uint64_t Size = 0;          // cumulative size of the target, as recorded
  multihash::Multihash Hash;  // the target's multihash

  // Reads the target, addressed as the version-0 identifier (codec 112) of
  // Hash, with serv's Get; its node and error unchanged.
  Result<std::shared_ptr<Node>> GetNode(chan::ContextPtr ctx, DAGService& serv) const;
};

// A node's links, held by value: the node owns its records.
using LinkList = std::vector<Link>;

// The list of links under the name order: Less compares names byte-wise as
// unsigned bytes, so upper-case letters sort before lower-case ones and a
// name sorts before every longer name it begins.
class LinkSlice {
 public:
  explicit LinkSlice(merkledag::LinkList& links) : links_(links) {}
  size_t Len() const { return links_.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(links_[i], links_[j]); }

  // Stable-sorts the links by Less; a list already in order is left as it
  // is without further work.
  void StableSort();

 private:
  merkledag::LinkList& links_;
};

class Node final : public blocks::Block {
 public:
  // An empty node: no links, no data, not encoded.
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The node's links; callers may read and change the list (a change takes
  // effect only on a node without cached encoding, or at a forced encoding).
  // References into it stay valid until the list is changed or reordered
  // (every reading operation may reorder it).
  merkledag::LinkList Links;

  // The node's encoding, cached: stable-sorts Links (every call), encodes
  // when no encoding is cached or force is true (dropping the identifier
  // first), then fills the identifier when absent. The view stays valid until
  // the encoding is dropped or replaced. The codec cannot fail; an error
  // ("Marshal failed. ...") would leave the node without encoding.
  Result<std::string_view> EncodeProtobuf(bool force);

  // A new encoding of the node as it stands (Links sorted in place first);
  // the caches are not touched.
  Result<std::string> Marshal();

  // {version 0, codec 112, Multihash()}: a new record on every call, also
  // for a node read under a version-1 identifier.
  cid::Cid Cid() override;
  // {"node": String()}.
  std::map<std::string, std::any> Loggable() override;
  // The multihash of the cached identifier (encoding first if needed).
  multihash::Multihash Multihash() override;
  // The encoding (a decoded node: the bytes it was decoded from). Valid until
  // the encoding is dropped or replaced.
  const std::string& RawData() override;
  // The text form of Cid().
  std::string String() override;

  // Cumulative size: the encoding's length plus the Size of every link
  // (unsigned, wrapping). Encodes first when needed; reads no other node.
  Result<uint64_t> Size();

  // The node's data (empty: none).
  const std::string& Data() const { return data_; }
  // Drops the cached encoding and identifier, then stores d.
  void SetData(std::string d);

  // Drops this node's encoding, then appends a link {name, Size of that,
  // Multihash of that} (that is encoded and its caches filled). A failing
  // Size of that is returned and nothing is appended. The new link takes its
  // place in name order at the next encoding.
  Error AddNodeLink(std::string name, const std::shared_ptr<Node>& that);

  // A copy of the first link (in the current order) named exactly name;
  // ErrLinkNotFound() when none is.
  Result<Link> GetNodeLink(std::string_view name) const;

  // Sets the cached identifier to c as it is (not recomputed), encoding first
  // when no encoding is cached. The DAG service uses it for the nodes it
  // reads: a node carries the identifier it was requested under.
  void SetCachedCid(cid::Cid c);

 private:
  friend Result<std::shared_ptr<Node>> DecodeProtobuf(std::string encoded);
  Error unmarshal(std::string encoded);

  std::string data_;
  std::optional<std::string> encoded_;
  std::optional<cid::Cid> cached_;
};

using NodePtr = std::shared_ptr<Node>;

// Decodes a node from its wire bytes, which it keeps (moved in) as the
// node's encoding. Links are stable-sorted by name; the identifier is not
// filled yet. Errors: "incorrectly formatted merkledag node: Unmarshal
// failed. <decoder error>", or "incorrectly formatted merkledag node: Link
// hash #<wire index> is not valid multihash. <validation error>".
Result<NodePtr> DecodeProtobuf(std::string encoded);

// An unnamed link to n: {"", Size of n, Multihash of n}; encodes n and fills
// its caches. A failing Size is returned.
Result<Link> MakeLink(const NodePtr& n);

// Makes the logger "merkledag" and the error values; runs once at start-up
// (idempotent).
void Init();

}  // namespace vune::merkledag

#endif  // VUNE_MERKLEDAG_NODE_H_
