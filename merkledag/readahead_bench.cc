// Reads every block of a repository as DAG nodes, once per run, one way per
// run, the ways interleaved over several rounds: one Get after the other on
// one thread ("seq"), or through a ReadAhead with its defaults ("ra") or with
// R base readers ("ra:R"). The identifiers are listed once, before any run,
// so that only the reads are timed. Prints each run's wall time and the
// process's user and system time, then the medians.
//
// Usage: merkledag_readahead_bench [--cold] [--rounds N] REPO WAY...
//   --cold: evict the block files from the page cache before every run
//   (with vmtouch -e, which must be installed).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "blocks/blockstore/blockstore.h"
#include "blockservice/blockservice.h"
#include "log/log.h"
#include "merkledag/merkledag.h"
#include "merkledag/readahead.h"
#include "repo/fsrepo/fsrepo.h"

namespace {

using namespace vune;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

double CpuSeconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

struct Times {
  double wall = 0, user = 0, sys = 0;
};

// Reads every identifier one way; returns the number of nodes read.
size_t ReadAll(const std::string& way, const merkledag::DAGServicePtr& dag,
               const std::vector<cid::Cid>& cids) {
  const chan::ContextPtr ctx = chan::Background();
  size_t nodes = 0;
  if (way == "seq") {
    for (const cid::Cid& c : cids) nodes += dag->Get(ctx, c).ok() ? 1 : 0;
    return nodes;
  }
  merkledag::ReadAhead::Options options;
  if (way.rfind("ra:", 0) == 0) {
    options.readers = std::stoul(way.substr(3));
  } else if (way != "ra") {
    Die("unknown way " + way);
  }
  merkledag::ReadAhead reads(dag, ctx, options);
  for (const cid::Cid& c : cids) {
    while (reads.Full()) nodes += reads.Next()->Node.ok() ? 1 : 0;
    reads.Submit(c);
  }
  while (auto r = reads.Next()) nodes += r->Node.ok() ? 1 : 0;
  return nodes;
}

}  // namespace

int main(int argc, char** argv) {
  bool cold = false;
  int rounds = 3;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cold") {
      cold = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) Die("usage: merkledag_readahead_bench [--cold] [--rounds N] REPO WAY...");
  const std::string root = args[0];
  const std::vector<std::string> ways(args.begin() + 1, args.end());

  log::Init();
  fsrepo::Init();
  blockstore::Init();
  blockservice::Init();
  merkledag::Init();
  auto repo = fsrepo::Open(root);
  if (!repo.ok()) Die("open: " + repo.error().message());
  auto bs = blockstore::NewBlockstore((*repo)->Datastore());
  merkledag::DAGServicePtr dag =
      std::make_shared<merkledag::dagService>(blockservice::New(bs, nullptr));

  std::vector<cid::Cid> cids;
  auto keys = bs->AllKeysChan(chan::Background());
  if (!keys.ok()) Die("listing: " + keys.error().message());
  while (auto c = (*keys)->Recv()) cids.push_back(std::move(*c));
  std::printf("%zu blocks%s\n", cids.size(), cold ? ", cold cache" : ", warm cache");

  const std::string evict = "vmtouch -q -e '" + root + "/blocks'";
  if (!cold) ReadAll("seq", dag, cids);  // warm the cache
  std::map<std::string, std::vector<Times>> runs;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& way : ways) {
      if (cold && std::system(evict.c_str()) != 0) Die("vmtouch failed");
      rusage before, after;
      ::getrusage(RUSAGE_SELF, &before);
      const auto start = std::chrono::steady_clock::now();
      const size_t nodes = ReadAll(way, dag, cids);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ::getrusage(RUSAGE_SELF, &after);
      Times t{wall, CpuSeconds(after.ru_utime) - CpuSeconds(before.ru_utime),
              CpuSeconds(after.ru_stime) - CpuSeconds(before.ru_stime)};
      std::printf("%-8s wall %6.3f s  user %6.3f s  sys %6.3f s  (%zu nodes)\n", way.c_str(),
                  t.wall, t.user, t.sys, nodes);
      std::fflush(stdout);
      runs[way].push_back(t);
    }
  }
  std::printf("medians:\n");
  for (const std::string& way : ways) {
    std::vector<Times>& v = runs[way];
    auto median = [&v](double Times::*f) {
      std::vector<double> x;
      for (const Times& t : v) x.push_back(t.*f);
      std::sort(x.begin(), x.end());
      return x[x.size() / 2];
    };
    std::printf("%-8s wall %6.3f s  user+sys %6.3f s\n", way.c_str(), median(&Times::wall),
                median(&Times::user) + median(&Times::sys));
  }
  std::fflush(stdout);
  _exit(0);  // the repository is left open, as the tool leaves it
}
