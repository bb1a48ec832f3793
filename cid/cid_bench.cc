// Add, Has, Remove and ForEach of a million random SHA2-256 version-0
// identifiers, and the memory a member costs: the peak resident memory of the
// content statistics pattern (fill, scan while removing most members, scan the
// survivors), measured between 200,000 and 1,000,000 members. (A heap count
// would miss the set's large blocks, which are mapped from the system.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cid/cid.h"
#include "vune-util/util.h"

namespace {

using vune::cid::Cid;
using vune::cid::Set;

constexpr int kMembers = 1000000;

// Built on the first call and kept for the life of the process, so the benchmarks share one list.
// They call this before their timing loops, which keeps the hashing out of the times. The fixed
// seed 1 gives the same members on each run.
const std::vector<Cid>& Members() {
  static const auto* v = [] {
    vune::util::Init();
    vune::cid::Init();
    auto* out = new std::vector<Cid>;
    out->reserve(kMembers);
    std::mt19937_64 rng(1);
    std::string seed(16, '\0');
    for (int i = 0; i < kMembers; ++i) {
      for (char& ch : seed) ch = static_cast<char>(rng());
      out->push_back(vune::cid::NewV0(vune::util::Hash(seed)));
    }
    return out;
  }();
  return *v;
}

// A fixed shuffle of the member indexes: the order in which the content
// statistics pattern removes members (links point anywhere).
const std::vector<uint32_t>& RemovalOrder() {
  static const auto* v = [] {
    auto* out = new std::vector<uint32_t>(kMembers);
    for (int i = 0; i < kMembers; ++i) (*out)[i] = static_cast<uint32_t>(i);
    std::shuffle(out->begin(), out->end(), std::mt19937_64(2));
    return out;
  }();
  return *v;
}

void BM_SetAdd(benchmark::State& state) {
  const auto& m = Members();
  for (auto _ : state) {
    Set s;
    for (const Cid& c : m) s.Add(c);
    benchmark::DoNotOptimize(s.Len());
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_SetAdd)->Unit(benchmark::kMillisecond);

void BM_SetHas(benchmark::State& state) {
  const auto& m = Members();
  Set s;
  for (int i = 0; i < kMembers; i += 2) s.Add(m[i]);  // half hit, half miss
  size_t found = 0;
  for (auto _ : state) {
    for (const Cid& c : m) found += s.Has(c);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_SetHas)->Unit(benchmark::kMillisecond);

void BM_SetRemoveAll(benchmark::State& state) {
  const auto& m = Members();
  for (auto _ : state) {
    // Filling the set is left out of the time; the removals and the destruction of the emptied set
    // are in it.
    state.PauseTiming();
    Set s;
    for (const Cid& c : m) s.Add(c);
    state.ResumeTiming();
    for (const Cid& c : m) s.Remove(c);
    benchmark::DoNotOptimize(s.Len());
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_SetRemoveAll)->Unit(benchmark::kMillisecond);

void BM_SetForEach(benchmark::State& state) {
  const auto& m = Members();
  Set s;
  for (const Cid& c : m) s.Add(c);
  for (auto _ : state) {
    size_t n = 0;
    // ForEach takes a snapshot at each call, so that cost is part of the time.
    s.ForEach([&](std::string_view k) { n += k.size(); });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_SetForEach)->Unit(benchmark::kMillisecond);

// The root-selection scan: visits every member while removing nine in ten
// members of the set (most of them not yet visited), then scans the
// survivors.
void BM_SetScanRemoving(benchmark::State& state) {
  const auto& m = Members();
  const auto& order = RemovalOrder();
  for (auto _ : state) {
    state.PauseTiming();
    Set s;
    for (const Cid& c : m) s.Add(c);
    state.ResumeTiming();
    size_t visited = 0, survivors = 0;
    s.ForEach([&](std::string_view) {
      if (visited < kMembers / 10 * 9) s.Remove(m[order[visited]]);
      ++visited;
    });
    s.ForEach([&](std::string_view) { ++survivors; });
    benchmark::DoNotOptimize(survivors);
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_SetScanRemoving)->Unit(benchmark::kMillisecond);

// Peak resident set of this process in bytes (VmHWM), or -1.
long PeakResident() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

// Resets the peak resident set to the current one; false when the system
// does not allow it.
bool ResetPeakResident() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

struct Peaks {
  long after_add = -1;   // peak growth of the resident set once n members are in
  long after_scan = -1;  // and once both scans are done
};

// Runs the content statistics pattern on the first n members in a child
// process, whose peak resident set starts from its state at the fork.
Peaks MeasurePattern(int n) {
  const auto& m = Members();
  const auto& order = RemovalOrder();
  int fds[2];
  Peaks out;
  if (pipe(fds) != 0) return out;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Peaks p;
    if (ResetPeakResident()) {
      const long base = PeakResident();
      {
        Set s;
        for (int i = 0; i < n; ++i) s.Add(m[i]);
        p.after_add = PeakResident() - base;
        // Remove nine in ten members during the first scan, in a shuffled
        // order restricted to the members present.
        size_t visited = 0, next = 0, removed = 0, survivors = 0;
        s.ForEach([&](std::string_view) {
          ++visited;
          while (removed < visited * 9 / 10 && next < order.size()) {
            const uint32_t i = order[next++];
            if (static_cast<int>(i) < n) {
              s.Remove(m[i]);
              ++removed;
            }
          }
        });
        s.ForEach([&](std::string_view) { ++survivors; });
        benchmark::DoNotOptimize(survivors);
        p.after_scan = PeakResident() - base;
      }
    }
    const bool ok = write(fds[1], &p, sizeof p) == sizeof p;
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &out, sizeof out) != sizeof out) out = Peaks();
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return out;
}

void BM_SetPeakPerMember(benchmark::State& state) {
  Members();
  RemovalOrder();
  constexpr int kSmall = 200000;
  for (auto _ : state) {
    const Peaks small = MeasurePattern(kSmall);
    const Peaks large = MeasurePattern(kMembers);
    if (small.after_scan < 0 || large.after_scan < 0) {
      state.SkipWithError("cannot measure the peak resident set");
      return;
    }
    const double added = kMembers - kSmall;
    state.counters["add_peak_bytes_per_member"] = (large.after_add - small.after_add) / added;
    state.counters["scan_peak_bytes_per_member"] = (large.after_scan - small.after_scan) / added;
  }
}
BENCHMARK(BM_SetPeakPerMember)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CidString(benchmark::State& state) {
  const auto& m = Members();
  size_t i = 0, n = 0;
  for (auto _ : state) {
    n += m[i++ % m.size()].String().size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_CidString);

void BM_CidDecode(benchmark::State& state) {
  const auto& m = Members();
  std::vector<std::string> texts;
  // Texts are made before the loop so that their encoding is not timed; the index wraps after
  // 1000.
  for (int i = 0; i < 1000; ++i) texts.push_back(m[i].String());
  size_t i = 0, ok = 0;
  for (auto _ : state) {
    ok += vune::cid::Decode(texts[i++ % texts.size()]).ok();
  }
  benchmark::DoNotOptimize(ok);
}
BENCHMARK(BM_CidDecode);

}  // namespace

BENCHMARK_MAIN();
