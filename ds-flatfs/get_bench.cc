// Reads 200,000 value files back with Get and compares the cost with a bare
// open/read/close of the same files, and with `find ... -exec cat` (warm
// cache, median of 3).
//
// Usage: ds-flatfs_get_bench [DIR]   (default /tmp/flatfs-bench-tree)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "datastore/key.h"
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
  // The prefix length has to agree with the layout of the tree and with the five characters cut
  // off for the bare paths below.
  auto ds = Datastore::New(dir, 5, false).value();
  std::vector<vune::datastore::Key> keys;
  std::vector<std::string> paths;
  for (int i = 0; i < bench::kFiles; ++i) {
    std::string name = bench::Name(i);
    keys.push_back(vune::datastore::NewKey(name));
    paths.push_back(dir + "/" + name.substr(0, 5) + "/" + name + ".data");
  }
  size_t bytes = 0;
  auto get_fn = [&] {
    size_t total = 0;
    for (const auto& k : keys) {
      auto v = ds->Get(k);
      if (!v.ok()) {
        std::fprintf(stderr, "Get %s: %s\n", k.String().c_str(), v.error().message().c_str());
        // Ends the run at once, since a pass with failed reads would give a meaningless time.
        std::exit(1);
      }
      total += v->bytes().size();
    }
    bytes = total;
  };
  size_t bare_bytes = 0;
  auto bare_fn = [&] { bare_bytes = bench::BareReadAll(paths); };
  // The same with an fstat that sizes the buffer.
  auto sized_fn = [&] {
    // Holds 65,536 bytes, so the files of the tree must not be larger. Being static, it adds no
    // allocation to the measured time.
    static char buf[1 << 16];
    for (const auto& p : paths) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0) std::exit(1);
      if (::read(fd, buf, static_cast<size_t>(st.st_size)) != st.st_size) std::exit(1);
      ::close(fd);
    }
  };
  // The medians come back in the order of the functions given here.
  std::vector<double> m = bench::Medians(3, {get_fn, bare_fn, sized_fn});
  double get = m[0], bare = m[1], sized = m[2];
  // Equal totals confirm that both ways read the same amount of data, without which the ratio
  // would say nothing.
  if (bytes != bare_bytes) {
    std::fprintf(stderr, "Get read %zu bytes, the bare reads %zu\n", bytes, bare_bytes);
    return 1;
  }
  double cat = bench::Median(3, [&] {
    // The "+" hands many files to each cat, so the cost of starting processes is shared among
    // them.
    bench::Shell("find '" + dir + "' -type f -exec cat {} + > /dev/null");
  });
  double n = bench::kFiles;
  // Times are in seconds: 0.4 s over 200,000 keys prints as 400.0 ms and 2000 ns/key.
  std::printf("Get:                    %8.1f ms  %6.0f ns/key\n", get * 1e3, get * 1e9 / n);
  std::printf("bare open/read/close:   %8.1f ms  %6.0f ns/file\n", bare * 1e3, bare * 1e9 / n);
  std::printf("open/fstat/read/close:  %8.1f ms  %6.0f ns/file\n", sized * 1e3, sized * 1e9 / n);
  std::printf("find -exec cat:         %8.1f ms  %6.0f ns/file\n", cat * 1e3, cat * 1e9 / n);
  std::printf("ratio Get/bare:         %8.2f\n", get / bare);
  return 0;
}
