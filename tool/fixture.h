// The fixture writer: makes repositories of a chosen shape, for the tests,
// the sample repository of the run script and the benchmark.
//
// It writes only through the system's own write side, as a node would: the
// configuration writer, the repository open road and datastore, the
// blockstore, the block service, the DAG service (with its batch for bulk
// writes) and the pinner's Pin, Unpin and Flush. What the system only reads
// (file-system node data) it encodes itself with the wire layer.
//
// A new repository gets a configuration, the version file and an empty pin
// state; the first successful Flush replaces that bootstrap state and
// deletes its two objects, so a repository holds only what its writer put in
// and the pin states it flushed. Earlier pin states stay behind, as they do
// on a node.
//
// A FixtureWriter is for one thread at a time. It holds the repository open
// (and locked) until Close.
#ifndef VUNE_TOOL_FIXTURE_H_
#define VUNE_TOOL_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "blocks/blockstore/blockstore.h"
#include "cid/cid.h"
#include "merkledag/merkledag.h"
#include "pin/pin.h"
#include "repo/repo.h"
#include "unixfs/pb/unixfs.h"

namespace vune::tool {

struct FixtureOptions {
  // Datastore.NoSync of the configuration: block files are not synced.
  bool no_sync = false;
  // Identity.PeerID of the configuration.
  std::string peer_id = "QmFixtureWriterPeer";
  // Collect nodes in a DAG batch (committed when it passes its size limit,
  // and by Commit, Pin, Flush and Close) rather than storing each at once.
  bool batch = false;
  // Write the bootstrap pin state. Without it the repository has no
  // "/local/pins" and the pinner operations fail with "no pin state".
  bool pin_state = true;
};

// A named entry of a directory or node.
using NamedNode = std::pair<std::string, merkledag::NodePtr>;

// File-system node data: Type, then Data when non-empty, filesize when given,
// and one blocksizes field per entry.
std::string UnixfsData(unixfs::pb::Data_DataType type, std::string_view data,
                       std::optional<uint64_t> filesize = std::nullopt,
                       const std::vector<uint64_t>& blocksizes = {});

class FixtureWriter {
 public:
  // Makes a repository at root (created with its parents; it must not hold a
  // configuration yet), opens it and writes the bootstrap pin state. Errors
  // of the configuration writer, the version file, the open road and the
  // first writes are returned unchanged; "repository exists already: <root>"
  // when root has a configuration.
  static Result<std::unique_ptr<FixtureWriter>> Create(const std::string& root,
                                                       const FixtureOptions& options = {});

  ~FixtureWriter();
  FixtureWriter(const FixtureWriter&) = delete;
  FixtureWriter& operator=(const FixtureWriter&) = delete;

  // Stores a node with the given data and links (appended in the given order;
  // the encoding sorts them by name). Returns the stored node.
  Result<merkledag::NodePtr> AddNode(std::string data, const std::vector<NamedNode>& links = {});

  // Stores a node with the given data and link records exactly as given
  // (hashes need not name stored blocks, nor be SHA2-256 multihashes).
  Result<merkledag::NodePtr> AddNodeWithLinks(std::string data, merkledag::LinkList links);

  // Stores a file: one node holding the content when it fits into one chunk,
  // else one leaf per chunk and a file node linking them in order (unnamed
  // links) with the total as filesize and the chunk lengths as blocksizes.
  // chunk_size must be at least 1. Returns the file's top node.
  Result<merkledag::NodePtr> AddFile(std::string_view content, size_t chunk_size = 262144);

  // Stores a directory node (data 08 01) with the entries as named links.
  Result<merkledag::NodePtr> AddDirectory(const std::vector<NamedNode>& entries);

  // Stores bytes as a block under their version-0 identifier; the bytes need
  // not be a DAG node (an undecodable block), or may be a node encoding made
  // by hand (links out of name order, say).
  Result<cid::Cid> AddRawBlock(std::string bytes);

  // Stores bytes under the version-1 identifier of their SHA2-256 multihash
  // with the given codec.
  Result<cid::Cid> AddV1Block(std::string bytes, uint64_t codec = cid::ProtobufNodeCodec);

  // The pinner's Pin (recursive: fetches the whole graph, which must be
  // stored) and Unpin, in memory until Flush.
  Error Pin(const merkledag::NodePtr& node, bool recursive);
  Error Unpin(const cid::Cid& c, bool recursive);

  // The pinner's Flush: stores the pin state and moves "/local/pins" to it.
  Error Flush();

  // The identifier stored under "/local/pins" (the current pin root).
  Result<cid::Cid> PinRoot();

  // Commits the pending DAG batch (batch mode); nothing to do otherwise.
  Error Commit();

  // Commits, then closes the repository (its datastore and lock).
  Error Close();

  const blockstore::BlockstorePtr& blockstore() const { return bs_; }
  const merkledag::DAGServicePtr& dag() const { return dag_; }

 private:
  FixtureWriter() = default;
  Result<cid::Cid> Store(const merkledag::NodePtr& node);

  std::shared_ptr<repo::Repo> repo_;
  std::shared_ptr<repo::Datastore> ds_;
  blockstore::BlockstorePtr bs_;
  merkledag::DAGServicePtr dag_;
  std::shared_ptr<merkledag::Batch> batch_;
  pin::PinnerPtr pinner_;
  std::vector<cid::Cid> bootstrap_;  // objects of the bootstrap pin state
  bool closed_ = false;
};

// The sample repository of the run script: directories of files, recursive
// and direct pins, an earlier pin state naming an item that is no longer
// pinned, a block under a version-1 identifier and an undecodable block.
Error WriteSample(const std::string& root);

// The benchmark repository: about `blocks` blocks shaped like a node's
// (directories of files, most blocks file chunks, a few thousand recursive
// pins and some direct ones, one earlier pin state), with Datastore.NoSync.
// Progress goes to standard error.
Error WriteBenchRepo(const std::string& root, uint64_t blocks);

// Runs the start-up of every package the writer uses (idempotent).
void FixtureInit();

}  // namespace vune::tool

#endif  // VUNE_TOOL_FIXTURE_H_
