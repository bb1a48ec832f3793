// The all-keys stream over the repository's datastore stack (the
// blockstore's namespace over a measuring wrapper over the mount, which holds
// the flat-file store behind a measuring wrapper at /blocks), compared per
// key (wall and processor time, medians of 5 interleaved rounds, warm cache)
// with the flat-file store's own listing of the same directory read with
// Take, which costs about what its walk does.
//
// Usage: blockstore_allkeys_bench BLOCKS_DIR
//   BLOCKS_DIR: the blocks directory of a repository, for instance one made
//   by `vune-fixture bench DIR 200000` (then DIR/blocks).
#include <cstdio>
#include <string>
#include <vector>

#include "blocks/blockstore/blockstore.h"
#include "chan/context.h"
#include "datastore/query/query.h"
#include "datastore/syncmount/syncmount.h"
#include "datastore/testing/memds.h"
#include "ds-flatfs/bench_tree.h"
#include "ds-flatfs/flatfs.h"
#include "ds-measure/measure.h"

int main(int argc, char** argv) {
  using namespace vune;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BLOCKS_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  blockstore::Init();
  flatfs::Init();
  measure::Init();
  syncmount::Init();
  auto blocks = flatfs::Datastore::New(dir, 5, false).value();
  std::vector<syncmount::Mount> mounts;
  mounts.push_back({datastore::NewKey("/blocks"), measure::New("bench.flatfs", blocks)});
  mounts.push_back(
      {datastore::NewKey("/"),
       measure::New("bench.other", std::make_shared<datastore::testing::MemDatastore>())});
  auto repo = measure::New("bench.repo", syncmount::New(std::move(mounts)));
  blockstore::BlockstorePtr bs = blockstore::NewBlockstore(repo);

  size_t listed = 0, ids = 0;
  auto list_fn = [&] {
    query::Query q;
    q.KeysOnly = true;
    auto r = blocks->Query(q).value();
    size_t n = 0;
    query::Result x;
    while (r->Take(&x, nullptr) == query::TakeStatus::kResult) ++n;
    listed = n;
  };
  auto all_keys_fn = [&] {
    auto ch = bs->AllKeysChan(chan::Background()).value();
    size_t n = 0;
    while (ch->Recv()) ++n;
    ids = n;
  };
  std::vector<flatfs::bench::Cost> m = flatfs::bench::MedianCosts(5, {list_fn, all_keys_fn});
  if (listed == 0 || ids == 0) {
    std::fprintf(stderr, "nothing listed in %s\n", dir.c_str());
    return 1;
  }
  std::printf("flat-file listing (Take): %zu keys  wall %6.0f ns/key  cpu %6.0f ns/key\n", listed,
              m[0].wall * 1e9 / listed, m[0].cpu * 1e9 / listed);
  std::printf("all-keys stream:          %zu ids   wall %6.0f ns/key  cpu %6.0f ns/key\n", ids,
              m[1].wall * 1e9 / ids, m[1].cpu * 1e9 / ids);
  std::printf("cpu all-keys/listing:     %.2f\n", (m[1].cpu / ids) / (m[0].cpu / listed));
  return 0;
}
