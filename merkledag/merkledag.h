// The DAG service: DAG nodes read and written through a block service.
//
// Get reads a block and decodes it into a node (see merkledag/node.h); Add
// stores a node's encoding as a block; a Batch collects nodes for one
// multi-block write; GetMany streams the nodes of a list of identifiers;
// EnumerateChildrenAsync (and FetchGraph on it) walks a whole graph with
// concurrent fetches. There is no cache: every Get reads the block again.
//
// Not-found errors are mapped layer by layer: the block service's
// blockservice::ErrNotFound() becomes ErrNotFound() ("merkledag: not found").
//
// Ownership: a dagService holds shared ownership of its block service. Hold
// a dagService by std::shared_ptr (std::make_shared): its offline link
// service and its batches then share it. Tasks started here hold what they
// use; nothing waits for them.
//
// Thread safety: Get, GetLinks, Add, Remove and GetMany may run from several
// threads at once as far as the block service allows. A Batch is for one
// thread at a time. Nodes handed out are for the receiving thread alone.
#ifndef VUNE_MERKLEDAG_MERKLEDAG_H_
#define VUNE_MERKLEDAG_MERKLEDAG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "blocks/blocks.h"
#include "blockservice/blockservice.h"
#include "chan/chan.h"
#include "chan/context.h"
#include "cid/cid.h"
#include "merkledag/node.h"

namespace vune::merkledag {

// One result of GetMany: a node, or an error (Node null).
struct NodeOption {
  NodePtr Node;
  Error Err;
};

using NodeOptionChan = chan::Chan<NodeOption>;

class Batch;
class LinkService;
using LinkServicePtr = std::shared_ptr<LinkService>;

// The link-reading part of the DAG service.
class LinkService {
 public:
  virtual ~LinkService() = default;

  // The links of the node stored under c (its own records, in name order);
  // Get's error unchanged.
  virtual Result<LinkList> GetLinks(chan::ContextPtr ctx, const cid::Cid& c) = 0;
  // A link service that never asks an online block exchange.
  virtual LinkServicePtr GetOfflineLinkService() = 0;
};

class DAGService : public LinkService {
 public:
  // Stores the node's encoding as a block (encoding it and filling its
  // caches); returns its version-0 identifier. The block service's error
  // unchanged; "dagService is nil" on a service without block service.
  virtual Result<cid::Cid> Add(const NodePtr& nd) = 0;

  // A new, empty batch over this service (MaxSize 8 MiB). On a service
  // without block service the batch collects nodes and its commits fail with
  // "dagService is nil".
  virtual std::shared_ptr<merkledag::Batch> Batch() = 0;

  // Reads and decodes the node stored under c; the node's identifier is c
  // itself. Errors, in the order they are checked: "dagService is nil"; an
  // absent block, ErrNotFound(); another read failure, "Failed to get block
  // for <c>: <error>"; a codec other than 112 (after the block was read),
  // "unrecognized formatting type"; bytes that are not a node message, "The
  // block referred to by '<c>' was not a valid merkledag node"; a bad link
  // hash, "Failed to decode Protocol Buffers: <decoding error>".
  virtual Result<NodePtr> Get(chan::ContextPtr ctx, const cid::Cid& c) = 0;

  // A queue of results, one per node found, fed by one task and closed at
  // the end. It holds keys.size() results (an empty list: an unbuffered
  // hand-off). At most one error result comes, always last: a key not found
  // ("failed to fetch all nodes", after the found nodes), a block of another
  // codec ("unrecognized object type: <codec>"), an undecodable block (the
  // decoding error) or the cancellation of ctx (the context's error; dropped
  // when the queue is full, for then nobody is reading). On a service
  // without block service: a queue of one place holding the one error result
  // "dagService is nil", already closed; no task is started.
  virtual std::shared_ptr<NodeOptionChan> GetMany(chan::ContextPtr ctx,
                                                  std::vector<cid::Cid> keys) = 0;

  // Deletes the block of the node's version-0 identifier; error unchanged.
  // "dagService is nil" on a service without block service.
  virtual Error Remove(const NodePtr& nd) = 0;
};

using DAGServicePtr = std::shared_ptr<DAGService>;

// The DAG service over a block service, made in place:
//   auto dag = std::make_shared<merkledag::dagService>(bserv);
class dagService final : public DAGService, public std::enable_shared_from_this<dagService> {
 public:
  explicit dagService(blockservice::BlockServicePtr blocks) : Blocks(std::move(blocks)) {}

  Result<cid::Cid> Add(const NodePtr& nd) override;
  std::shared_ptr<merkledag::Batch> Batch() override;
  Result<NodePtr> Get(chan::ContextPtr ctx, const cid::Cid& c) override;
  Result<LinkList> GetLinks(chan::ContextPtr ctx, const cid::Cid& c) override;
  std::shared_ptr<NodeOptionChan> GetMany(chan::ContextPtr ctx,
                                          std::vector<cid::Cid> keys) override;
  // When the block service's exchange is online: a new service over the
  // same blockstore with an offline exchange. Otherwise (an offline
  // exchange, none, or no block service at all) this service itself.
  LinkServicePtr GetOfflineLinkService() override;
  Error Remove(const NodePtr& nd) override;

  // The two halves of Get, for readers that fetch on one thread and decode
  // under a limit of their own (see merkledag/readahead.h). On a service with
  // a block service, Get(ctx, c) is DecodeBlock(c, FetchBlock(ctx, c)).
  //
  // FetchBlock: the block service's GetBlock of c, its block and error
  // unchanged. ctx reaches only the block service's exchange, through a
  // context derived for the call (and cancelled on return) when there is
  // one. Requires Blocks != nullptr. Safe from any number of threads.
  Result<blocks::BlockPtr> FetchBlock(chan::ContextPtr ctx, const cid::Cid& c);
  // DecodeBlock: Get's result for c given what FetchBlock returned: a failed
  // fetch becomes ErrNotFound() or "Failed to get block for <c>: <error>";
  // then the codec check, the decoding and the node's identifier, with Get's
  // errors. Consumes the block; touches no service state, so it may run on
  // any thread.
  static Result<NodePtr> DecodeBlock(const cid::Cid& c, Result<blocks::BlockPtr> fetched);

  const blockservice::BlockServicePtr Blocks;

 private:
  // This service as a shared_ptr: owning when the service is held by one,
  // else a non-owning pointer.
  std::shared_ptr<dagService> Self();
};

// Nodes collected for one multi-block write. For one thread at a time.
class Batch {
 public:
  static constexpr int64_t kMaxSize = 8388608;

  explicit Batch(std::shared_ptr<dagService> ds) : ds(std::move(ds)) {}

  // Encodes nd (a failure is returned and *out is left alone) and collects
  // it; sets *out (when not null) to nd's identifier. When the collected
  // encodings then total more than MaxSize (strictly), commits and returns
  // Commit's error, *out being set all the same. The caller commits the rest.
  Error Add(const NodePtr& nd, cid::Cid* out);

  // Hands the collected nodes to the block service's AddBlocks, then empties
  // the batch whether or not that failed; returns AddBlocks' error, or
  // "dagService is nil" when the service has no block service.
  Error Commit();

  // Summed length of the collected nodes' encodings.
  int64_t size() const { return size_; }
  // Number of collected nodes.
  size_t count() const { return blocks_.size(); }

  const int64_t MaxSize = kMaxSize;

 private:
  const std::shared_ptr<dagService> ds;
  std::vector<blocks::BlockPtr> blocks_;
  int64_t size_ = 0;
};

// Decides whether the walk reads a child; called from the walk's own thread
// only, in link order within a node.
using VisitFunc = std::function<bool(const cid::Cid&)>;

// Number of fetch workers a walk runs at most.
inline constexpr size_t kFetchWorkers = 8;

// Reads every node reachable from c once (an identifier set decides), the
// root first. Returns the walk's error.
Error FetchGraph(chan::ContextPtr ctx, const cid::Cid& c, const DAGServicePtr& serv);

// Walks the graph from c: reads the root with ds's Get (its error returned at
// once), then, for every node that arrives, asks visit for each link's
// version-0 identifier and fetches the children it accepts with GetMany, on
// at most `workers` threads at once (lists of children wait in a queue for
// a free worker). Returns when nothing is outstanding, at the first error
// result, or when ctx is cancelled (the context's error). Returns without
// waiting for its tasks; they end on their own.
Error EnumerateChildrenAsync(chan::ContextPtr ctx, const DAGServicePtr& ds, const cid::Cid& c,
                             VisitFunc visit, size_t workers = kFetchWorkers);

}  // namespace vune::merkledag

#endif  // VUNE_MERKLEDAG_MERKLEDAG_H_
