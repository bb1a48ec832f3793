/*
 * Builds a repository on disk and fills it through the same store, DAG service and pinner that a
 * node uses. Create lays down the configuration, version file and block directory, opens the
 * result and keeps the handles that later calls share. Nodes go through Store, into the batch or
 * straight to the DAG service, while hand-made blocks go directly to the block store. Pins change
 * in memory until Flush, and Close commits what is pending before it closes the repository.
 */
#include "tool/fixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/file.h"
#include "base/no_destructor.h"
#include "base/path.h"
#include "blocks/blocks.h"
#include "blockservice/blockservice.h"
#include "chan/context.h"
#include "datastore/key.h"
#include "log/log.h"
#include "protowire/protowire.h"
#include "repo/config/config.h"
#include "repo/fsrepo/fsrepo.h"
#include "repo/fsrepo/serialize/serialize.h"
#include "pin/set.h"
#include "unixfs/unixfs.h"
#include "vune-util/util.h"

namespace vune::tool {

namespace {

// The key under which the pinner keeps its root.
constexpr std::string_view kPinKey = "/local/pins";
constexpr std::string_view kRepoVersion = "4\n";

// Returned by Pin, Unpin and Flush when Create ran with pin_state off and so loaded no pinner.
VUNE_DEFINE_ERROR(ErrNoPinState, "no pin state");

// The stream is closed even after a short write. The write's errno is saved first because fclose
// may overwrite it; an fclose failure after a full write reports its own errno, since buffered
// bytes may reach the disk only then.
Error WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Error::Sys("open", path, errno);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int werr = errno;
  if (std::fclose(f) != 0 || !ok) return Error::Sys("write", path, ok ? errno : werr);
  return Error();
}

}  // namespace

void FixtureInit() {
  // Both main and Create call this, so the flag makes later calls return at once. It is a plain
  // bool without a lock: calls must not overlap.
  static bool done = false;
  if (done) return;
  done = true;
  // The same start-up as the tool's: logging first, then the object graph,
  // the repository and the identifier packages.
  log::Init();
  blockstore::Init();
  blockservice::Init();
  merkledag::Init();
  pin::Init();
  fsrepo::Init();
  serialize::Init();
  config::Init();
  unixfs::Init();
  cid::Init();
  util::Init();
}

// Each constant is a wire tag, field number times 8 plus wire type: 0x12 is field 2,
// length-delimited, and 0x20 is field 4, varint. For example, type 2 with data "hi" and filesize 2
// gives 08 02 12 02 68 69 18 02. A filesize of 0 is still written when given, whereas empty data
// leaves no field.
std::string UnixfsData(unixfs::pb::Data_DataType type, std::string_view data,
                       std::optional<uint64_t> filesize, const std::vector<uint64_t>& blocksizes) {
  std::string out;
  out.push_back(0x08);
  // An enumeration value is a signed 32-bit number, sign-extended on the wire.
  protowire::AppendVarint(&out, static_cast<uint64_t>(static_cast<int64_t>(type)));
  if (!data.empty()) {
    out.push_back(0x12);
    protowire::AppendVarint(&out, data.size());
    out.append(data);
  }
  if (filesize) {
    out.push_back(0x18);
    protowire::AppendVarint(&out, *filesize);
  }
  for (uint64_t s : blocksizes) {
    out.push_back(0x20);
    protowire::AppendVarint(&out, s);
  }
  return out;
}

Result<std::unique_ptr<FixtureWriter>> FixtureWriter::Create(const std::string& root,
                                                             const FixtureOptions& options) {
  FixtureInit();
  if (Error err = MkdirAll(root, 0755)) return err;
  Result<std::string> cfg_path = config::Filename(root);
  if (!cfg_path.ok()) return cfg_path.error();
  // Checked before anything is written, so an existing configuration is never replaced.
  if (util::FileExists(*cfg_path)) return Error::Format("repository exists already: %s", root.c_str());

  config::Config cfg;
  cfg.Identity.PeerID = options.peer_id;
  cfg.Datastore.Type = "leveldb";
  cfg.Datastore.Path = JoinPath(root, "datastore");
  cfg.Datastore.NoSync = options.no_sync;
  cfg.Datastore.StorageMax = "10GB";
  cfg.Datastore.StorageGCWatermark = 90;
  cfg.Datastore.GCPeriod = "1h";
  Result<config::Map> map = config::ToMap(cfg);
  if (!map.ok()) return map.error();
  if (Error err = serialize::WriteConfigFile(*cfg_path, *map)) return err;
  if (Error err = WriteFile(JoinPath(root, "version"), kRepoVersion)) return err;
  // The block store's directory is made at initialisation, not by the store.
  if (Error err = MkdirAll(JoinPath(root, "blocks"), 0755)) return err;

  Result<std::shared_ptr<repo::Repo>> opened = fsrepo::Open(root);
  if (!opened.ok()) return opened.error();
  // The constructor is private, so make_unique cannot be used. From here on an early return
  // destroys w, and its destructor closes the repository.
  std::unique_ptr<FixtureWriter> w(new FixtureWriter());
  w->repo_ = *opened;
  std::shared_ptr<repo::Datastore> ds = w->repo_->Datastore();
  w->ds_ = ds;
  w->bs_ = blockstore::NewBlockstore(ds);
  w->dag_ = std::make_shared<merkledag::dagService>(blockservice::New(w->bs_, nullptr));
  if (options.batch) w->batch_ = w->dag_->Batch();
  if (!options.pin_state) return w;

  // The bootstrap pin state: an empty set under both names, as a freshly
  // made repository holds it, so that the pinner can be loaded.
  const chan::ContextPtr ctx = chan::Background();
  // The set and the root are added through the DAG service rather than the batch, so they are
  // stored by the time LoadPinner looks for them.
  Result<merkledag::NodePtr> empty_set = pin::storeSet(ctx, *w->dag_, {}, [](const cid::Cid&) {});
  if (!empty_set.ok()) return empty_set.error();
  auto pin_root = std::make_shared<merkledag::Node>();
  // One empty set serves both names, which is why bootstrap_ holds two identifiers and not three.
  if (Error err = pin_root->AddNodeLink("direct", *empty_set)) return err;
  if (Error err = pin_root->AddNodeLink("recursive", *empty_set)) return err;
  Result<cid::Cid> root_cid = w->dag_->Add(pin_root);
  if (!root_cid.ok()) return root_cid.error();
  if (Error err = ds->Put(datastore::NewKey(kPinKey), root_cid->Bytes())) return err;
  w->bootstrap_ = {*root_cid, (*empty_set)->Cid()};

  Result<pin::PinnerPtr> pinner = pin::LoadPinner(ds, w->dag_, w->dag_);
  if (!pinner.ok()) return pinner.error();
  w->pinner_ = *pinner;
  return w;
}

FixtureWriter::~FixtureWriter() {
  // A destructor cannot return an error, so callers who need to know whether the last commit
  // succeeded call Close themselves.
  if (!closed_) (void)Close();
}

// In batch mode the identifier comes back before the node is necessarily in the block store;
// reading it back may need a Commit first.
Result<cid::Cid> FixtureWriter::Store(const merkledag::NodePtr& node) {
  if (batch_ != nullptr) {
    cid::Cid c;
    if (Error err = batch_->Add(node, &c)) return err;
    return c;
  }
  return dag_->Add(node);
}

Result<merkledag::NodePtr> FixtureWriter::AddNode(std::string data,
                                                  const std::vector<NamedNode>& links) {
  auto node = std::make_shared<merkledag::Node>();
  node->SetData(std::move(data));
  for (const auto& [name, child] : links) {
    if (Error err = node->AddNodeLink(name, child)) return err;
  }
  if (Result<cid::Cid> c = Store(node); !c.ok()) return c.error();
  return node;
}

Result<merkledag::NodePtr> FixtureWriter::AddNodeWithLinks(std::string data,
                                                           merkledag::LinkList links) {
  auto node = std::make_shared<merkledag::Node>();
  node->SetData(std::move(data));
  // Assigning the links directly avoids AddNodeLink, which needs a child node; here a bare hash is
  // enough.
  node->Links = std::move(links);
  if (Result<cid::Cid> c = Store(node); !c.ok()) return c.error();
  return node;
}

Result<merkledag::NodePtr> FixtureWriter::AddFile(std::string_view content, size_t chunk_size) {
  // A zero chunk size would never advance the loop below.
  if (chunk_size == 0) return Error::New("chunk size must be at least 1");
  // Empty content also takes this path and becomes one node with filesize 0 and no data field.
  if (content.size() <= chunk_size) {
    return AddNode(UnixfsData(unixfs::pb::Data_File, content, content.size()));
  }
  std::vector<NamedNode> leaves;
  std::vector<uint64_t> sizes;
  // substr shortens the last chunk. Five bytes with chunk size 2 give leaves of 2, 2 and 1 bytes,
  // and a top node with filesize 5 and blocksizes 2, 2, 1. The tree has just one level of leaves,
  // however many chunks there are.
  for (size_t off = 0; off < content.size(); off += chunk_size) {
    std::string_view chunk = content.substr(off, chunk_size);
    Result<merkledag::NodePtr> leaf = AddNode(UnixfsData(unixfs::pb::Data_File, chunk, chunk.size()));
    if (!leaf.ok()) return leaf;
    leaves.emplace_back("", *leaf);
    sizes.push_back(chunk.size());
  }
  return AddNode(UnixfsData(unixfs::pb::Data_File, "", content.size(), sizes), leaves);
}

Result<merkledag::NodePtr> FixtureWriter::AddDirectory(const std::vector<NamedNode>& entries) {
  return AddNode(UnixfsData(unixfs::pb::Data_Directory, ""), entries);
}

Result<cid::Cid> FixtureWriter::AddRawBlock(std::string bytes) {
  std::shared_ptr<blocks::BasicBlock> b = blocks::NewBlock(std::move(bytes));
  cid::Cid c = b->Cid();
  // Bypasses the batch, so the block is written at once even in batch mode.
  if (Error err = bs_->Put(b)) return err;
  return c;
}

Result<cid::Cid> FixtureWriter::AddV1Block(std::string bytes, uint64_t codec) {
  // The binary form of a version-1 identifier is the version, the codec and the multihash, in that
  // order; Cast parses it back into a Cid.
  std::string bin;
  protowire::AppendVarint(&bin, 1);
  protowire::AppendVarint(&bin, codec);
  bin.append(util::Hash(bytes).bytes());
  Result<cid::Cid> c = cid::Cast(bin);
  if (!c.ok()) return c.error();
  Result<std::shared_ptr<blocks::BasicBlock>> b = blocks::NewBlockWithCid(std::move(bytes), *c);
  if (!b.ok()) return b.error();
  if (Error err = bs_->Put(*b)) return err;
  return *c;
}

Result<cid::Cid> FixtureWriter::PinRoot() {
  Result<datastore::Value> v = ds_->Get(datastore::NewKey(kPinKey));
  if (!v.ok()) return v.error();
  if (!v->is_bytes()) return Error::New("pin root is not bytes");
  // Reverses the Bytes() form that Create stored under the key.
  return cid::Cast(v->bytes());
}

Error FixtureWriter::Commit() {
  if (batch_ == nullptr) return Error();
  return batch_->Commit();
}

Error FixtureWriter::Pin(const merkledag::NodePtr& node, bool recursive) {
  if (pinner_ == nullptr) return ErrNoPinState();
  // A recursive pin fetches the graph, so nodes still waiting in the batch must be stored first.
  if (Error err = Commit()) return err;
  return pinner_->Pin(chan::Background(), node, recursive);
}

Error FixtureWriter::Unpin(const cid::Cid& c, bool recursive) {
  if (pinner_ == nullptr) return ErrNoPinState();
  return pinner_->Unpin(chan::Background(), c, recursive);
}

Error FixtureWriter::Flush() {
  if (pinner_ == nullptr) return ErrNoPinState();
  if (Error err = Commit()) return err;
  if (Error err = pinner_->Flush()) return err;
  // The bootstrap objects are not part of any flushed state: drop them.
  for (const cid::Cid& c : bootstrap_) {
    if (Error err = bs_->DeleteBlock(c)) return err;
  }
  bootstrap_.clear();
  return Error();
}

Error FixtureWriter::Close() {
  if (closed_) return Error();
  // Set before the work starts, so the destructor does not repeat it after an explicit Close.
  closed_ = true;
  if (Error err = Commit()) return err;
  return repo_->Close();
}

}  // namespace vune::tool
