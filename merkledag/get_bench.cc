// Reads 100,000 small DAG nodes back with the DAG service's Get over the
// repository's whole datastore stack (measuring wrappers, mount, namespace,
// flat-file store) and compares the cost with a bare open/read/close of the
// same block files (warm cache, median of 5 interleaved rounds).
//
// Then, for nodes shaped like directories (1, 2, 4, 8, 16, 32 and 48 links
// with short names, some empty, to SHA2-256 targets), it times decoding the
// stored bytes alone and reading the nodes through Get, per node and per
// link, and counts the heap allocations each node costs on the reading
// thread (a counting operator new; the input copy handed to the decoder is
// made outside the counted span).
//
// Usage: merkledag_get_bench [DIR]   (default /tmp/merkledag-bench-repo; the
// directory is made afresh on every run)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "blocks/blockstore/blockstore.h"
#include "blocks/ds-help/dshelp.h"
#include "blockservice/blockservice.h"
#include "ds-flatfs/bench_tree.h"
#include "log/log.h"
#include "merkledag/merkledag.h"
#include "repo/fsrepo/fsrepo.h"

// Allocations made by this thread: the Get path runs on the caller's thread
// (the block service has no exchange), so the background tasks of the
// stores do not disturb the count.
thread_local uint64_t t_allocs = 0;

void* operator new(std::size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vune;

constexpr int kNodes = 100000;

constexpr int kRounds = 5;

// Directory-like nodes: kDirNodes nodes for each link count.
constexpr int kLinkCounts[] = {1, 2, 4, 8, 16, 32, 48};
constexpr int kDirNodes = 10000;
// Distinct link targets the directory nodes draw from.
constexpr int kLeaves = 4096;

[[noreturn]] void Die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.message().c_str());
  std::fflush(stderr);
  _exit(1);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    _exit(1);
  }
}

// The name of link j of node i: a short file name, every fifth one empty.
std::string LinkName(int i, int j) {
  static const char* const kStems[] = {"a",    "src",        "README.md", "lib",
                                       "img-", "index.html", "notes-",    "x"};
  if ((i + j) % 5 == 4) return "";
  return kStems[(i * 3 + j) % 8] + std::to_string(j);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The directory-like nodes of one link count, stored in the repository.
struct DirSet {
  int links = 0;
  std::vector<cid::Cid> cids;
  std::vector<std::string> bytes;  // each node's stored encoding
  std::vector<double> decode_s, get_s;
  uint64_t decode_allocs = 0, get_allocs = 0;
};

// Decodes every node of set from a fresh copy of its bytes; returns the links
// seen and adds the allocations of the decoding (copies excluded) to *allocs.
uint64_t DecodeAll(const DirSet& set, double* seconds, uint64_t* allocs) {
  std::vector<std::string> in(set.bytes);
  uint64_t links = 0;
  const uint64_t a0 = t_allocs;
  auto start = std::chrono::steady_clock::now();
  for (auto& b : in) {
    auto n = merkledag::DecodeProtobuf(std::move(b));
    if (!n.ok()) Die("decode", n.error());
    links += (*n)->Links.size();
  }
  *seconds = Seconds(start);
  *allocs = t_allocs - a0;
  return links;
}

// Reads every node of set with Get; returns the links seen.
uint64_t GetAll(merkledag::DAGService& dag, const DirSet& set, double* seconds, uint64_t* allocs) {
  auto ctx = chan::Background();
  uint64_t links = 0;
  const uint64_t a0 = t_allocs;
  auto start = std::chrono::steady_clock::now();
  for (const auto& c : set.cids) {
    auto n = dag.Get(ctx, c);
    if (!n.ok()) Die("get " + c.String(), n.error());
    links += (*n)->Links.size();
  }
  *seconds = Seconds(start);
  *allocs = t_allocs - a0;
  return links;
}

void RunDirectoryNodes(merkledag::DAGService& dag) {
  std::vector<merkledag::NodePtr> leaves;
  for (int i = 0; i < kLeaves; ++i) {
    auto leaf = std::make_shared<merkledag::Node>();
    leaf->SetData("leaf " + std::to_string(i));
    leaves.push_back(std::move(leaf));
  }
  std::vector<DirSet> sets;
  int next_leaf = 0;
  for (int k : kLinkCounts) {
    DirSet set;
    set.links = k;
    for (int i = 0; i < kDirNodes; ++i) {
      auto n = std::make_shared<merkledag::Node>();
      for (int j = 0; j < k; ++j) {
        if (Error err = n->AddNodeLink(LinkName(i, j), leaves[next_leaf++ % kLeaves])) {
          Die("link", err);
        }
      }
      auto c = dag.Add(n);
      if (!c.ok()) Die("add", c.error());
      set.bytes.push_back(n->RawData());
      set.cids.push_back(std::move(c).value());
    }
    sets.push_back(std::move(set));
  }

  // One untimed warm-up round, then kRounds rounds, each timing every link
  // count once, so a change of the machine's load meets all of them alike.
  for (int round = 0; round <= kRounds; ++round) {
    for (auto& set : sets) {
      const uint64_t want = static_cast<uint64_t>(set.links) * kDirNodes;
      double t;
      if (DecodeAll(set, &t, &set.decode_allocs) != want) Die("decode", Error::New("links lost"));
      if (round > 0) set.decode_s.push_back(t);
      if (GetAll(dag, set, &t, &set.get_allocs) != want) Die("get", Error::New("links lost"));
      if (round > 0) set.get_s.push_back(t);
    }
  }

  std::printf("\ndirectory-like nodes: %d per link count, median of %d rounds\n", kDirNodes,
              kRounds);
  std::printf(
      "links  bytes |  decode ns/node  ns/link  allocs/node |  Get ns/node  ns/link  "
      "allocs/node\n");
  for (const auto& set : sets) {
    const double n = kDirNodes;
    const double decode = Median(set.decode_s) * 1e9 / n;
    const double get = Median(set.get_s) * 1e9 / n;
    std::printf("%5d %6zu | %15.0f %8.1f %12.1f | %12.0f %8.1f %12.1f\n", set.links,
                set.bytes.front().size(), decode, decode / set.links, set.decode_allocs / n, get,
                get / set.links, set.get_allocs / n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/merkledag-bench-repo";
  log::Init();
  fsrepo::Init();
  blockstore::Init();
  blockservice::Init();
  merkledag::Init();

  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/blocks");
  WriteFile(root + "/config",
            R"({"Identity":{"PeerID":"QmBench"},"Datastore":{"Type":"leveldb","NoSync":true}})");
  WriteFile(root + "/version", "4\n");

  auto repo = fsrepo::Open(root);
  if (!repo.ok()) Die("open", repo.error());
  auto bs = blockstore::NewBlockstore((*repo)->Datastore());
  auto dag = std::make_shared<merkledag::dagService>(blockservice::New(bs, nullptr));

  // Small nodes: 48 bytes of data and a link to the node before.
  std::vector<cid::Cid> cids;
  std::vector<std::string> paths;
  cids.reserve(kNodes);
  merkledag::NodePtr prev;
  for (int i = 0; i < kNodes; ++i) {
    auto n = std::make_shared<merkledag::Node>();
    std::string data = "node " + std::to_string(i);
    data.resize(48, '.');
    n->SetData(std::move(data));
    if (prev != nullptr) {
      if (Error err = n->AddNodeLink("prev", prev)) Die("link", err);
    }
    auto c = dag->Add(n);
    if (!c.ok()) Die("add", c.error());
    std::string name = dshelp::NewKeyFromBinary(c->KeyString()).String().substr(1);
    paths.push_back(root + "/blocks/" + name.substr(0, 5) + "/" + name + ".data");
    cids.push_back(std::move(c).value());
    prev = std::move(n);
  }
  size_t node_bytes = prev->RawData().size();

  auto ctx = chan::Background();
  uint64_t dag_sum = 0;
  auto get_fn = [&] {
    uint64_t sum = 0;
    for (const auto& c : cids) {
      auto n = dag->Get(ctx, c);
      if (!n.ok()) Die("get " + c.String(), n.error());
      sum += (*n)->RawData().size();
    }
    dag_sum = sum;
  };

  uint64_t bare_sum = 0;
  auto bare_fn = [&] { bare_sum = flatfs::bench::BareReadAll(paths); };
  const std::vector<double> m = flatfs::bench::Medians(kRounds, {get_fn, bare_fn});
  const double get = m[0], bare = m[1];
  if (dag_sum != bare_sum) {
    std::fprintf(stderr, "Get read %llu bytes, the bare reads %llu\n",
                 static_cast<unsigned long long>(dag_sum),
                 static_cast<unsigned long long>(bare_sum));
    _exit(1);
  }

  double n = kNodes;
  std::printf("nodes: %d of about %zu bytes\n", kNodes, node_bytes);
  std::printf("DAG service Get:        %8.1f ms  %6.0f ns/node\n", get * 1e3, get * 1e9 / n);
  std::printf("bare open/read/close:   %8.1f ms  %6.0f ns/file\n", bare * 1e3, bare * 1e9 / n);
  std::printf("ratio Get/bare:         %8.2f\n", get / bare);
  std::fflush(stdout);

  RunDirectoryNodes(*dag);
  std::fflush(stdout);
  // The repository is left open, as the tool leaves it.
  _exit(0);
}
