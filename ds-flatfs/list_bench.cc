// Lists 200,000 value files in 512 prefix directories through the store's
// keys-only query and its result stream, and compares the cost with
// `find DIR -type f` over the same tree (warm cache, median of 3).
//
// Usage: ds-flatfs_list_bench [DIR]   (default /tmp/flatfs-bench-tree)
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "datastore/query/query.h"
#include "ds-flatfs/bench_tree.h"
#include "ds-flatfs/flatfs.h"

int main(int argc, char** argv) {
  using namespace vune::flatfs;
  std::string dir = argc > 1 ? argv[1] : "/tmp/flatfs-bench-tree";
  Init();
  if (!bench::EnsureTree(dir)) {
    std::perror("making the tree");
    return 1;
  }
  auto ds = Datastore::New(dir, 5, false).value();
  size_t keys = 0;
  auto list_fn = [&] {
    vune::query::Query q;
    q.KeysOnly = true;
    auto r = ds->Query(q).value();
    size_t n = 0;
    while (std::optional<vune::query::Result> res = r->Next()->Recv()) ++n;
    keys = n;
  };
  auto find_fn = [&] { bench::Shell("find '" + dir + "' -type f > /dev/null"); };
  std::vector<double> m = bench::Medians(3, {list_fn, find_fn});
  double list = m[0], find = m[1];
  if (keys != static_cast<size_t>(bench::kFiles)) {
    std::fprintf(stderr, "listed %zu keys, want %d\n", keys, bench::kFiles);
    return 1;
  }
  std::printf("listing through the store: %8.1f ms  %6.0f ns/key\n", list * 1e3, list * 1e9 / keys);
  std::printf("find DIR -type f:          %8.1f ms  %6.0f ns/file\n", find * 1e3, find * 1e9 / keys);
  std::printf("ratio store/find:          %8.2f\n", list / find);
  return 0;
}
