// Reads 100,000 small DAG nodes back with the DAG service's Get over the
// repository's whole datastore stack (measuring wrappers, mount, namespace,
// flat-file store) and compares the cost with a bare open/read/close of the
// same block files (warm cache, median of 5 interleaved rounds).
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
#include <string>
#include <vector>

#include "blocks/blockstore/blockstore.h"
#include "blocks/ds-help/dshelp.h"
#include "blockservice/blockservice.h"
#include "ds-flatfs/bench_tree.h"
#include "log/log.h"
#include "merkledag/merkledag.h"
#include "repo/fsrepo/fsrepo.h"

namespace {

using namespace vune;

constexpr int kNodes = 100000;

constexpr int kRounds = 5;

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
                 static_cast<unsigned long long>(dag_sum), static_cast<unsigned long long>(bare_sum));
    _exit(1);
  }

  double n = kNodes;
  std::printf("nodes: %d of about %zu bytes\n", kNodes, node_bytes);
  std::printf("DAG service Get:        %8.1f ms  %6.0f ns/node\n", get * 1e3, get * 1e9 / n);
  std::printf("bare open/read/close:   %8.1f ms  %6.0f ns/file\n", bare * 1e3, bare * 1e9 / n);
  std::printf("ratio Get/bare:         %8.2f\n", get / bare);
  std::fflush(stdout);
  // The repository is left open, as the tool leaves it.
  _exit(0);
}
