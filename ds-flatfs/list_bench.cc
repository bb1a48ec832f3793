// Lists 200,000 value files in 512 prefix directories and compares the cost
// per key (wall and processor time, medians of 5 interleaved rounds, warm
// cache) of:
//   - the walk alone (internal::Walk with a callback that does nothing),
//   - the store's keys-only listing read with Take (the walk runs on the
//     reader's thread),
//   - the same listing read through Next() (the stream's pump walks ahead
//     into the output queue on a task of its own),
//   - `find DIR -type f` (wall time only: it runs in a child process).
//
// Usage: ds-flatfs_list_bench [DIR]   (default /tmp/flatfs-bench-tree)
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "datastore/query/query.h"
#include "ds-flatfs/bench_tree.h"
#include "ds-flatfs/flatfs.h"
#include "ds-flatfs/internal.h"

int main(int argc, char** argv) {
  using namespace vune::flatfs;
  std::string dir = argc > 1 ? argv[1] : "/tmp/flatfs-bench-tree";
  Init();
  if (!bench::EnsureTree(dir)) {
    std::perror("making the tree");
    return 1;
  }
  auto ds = Datastore::New(dir, 5, false).value();
  vune::query::Query q;
  q.KeysOnly = true;
  size_t take_keys = 0, next_keys = 0;
  auto walk_fn = [&] {
    internal::Walk(dir, [](const internal::WalkEntry&) { return vune::Error(); });
  };
  auto take_fn = [&] {
    auto r = ds->Query(q).value();
    size_t n = 0;
    vune::query::Result x;
    while (r->Take(&x, nullptr) == vune::query::TakeStatus::kResult) ++n;
    take_keys = n;
  };
  auto next_fn = [&] {
    auto r = ds->Query(q).value();
    size_t n = 0;
    while (std::optional<vune::query::Result> res = r->Next()->Recv()) ++n;
    next_keys = n;
  };
  auto find_fn = [&] { bench::Shell("find '" + dir + "' -type f > /dev/null"); };
  std::vector<bench::Cost> m = bench::MedianCosts(5, {walk_fn, take_fn, next_fn, find_fn});
  for (size_t keys : {take_keys, next_keys}) {
    if (keys != static_cast<size_t>(bench::kFiles)) {
      std::fprintf(stderr, "listed %zu keys, want %d\n", keys, bench::kFiles);
      return 1;
    }
  }
  const double n = bench::kFiles;
  const char* names[] = {"the walk alone", "listing read with Take", "listing read through Next",
                         "find DIR -type f"};
  for (size_t i = 0; i < m.size(); ++i) {
    std::printf("%-26s wall %6.0f ns/key", names[i], m[i].wall * 1e9 / n);
    if (i < 3) {
      std::printf("  cpu %6.0f ns/key  cpu/walk %5.2f", m[i].cpu * 1e9 / n, m[i].cpu / m[0].cpu);
    }
    std::printf("\n");
  }
  return 0;
}
