// Add and Has of a million random SHA2-256 version-0 identifiers, and the
// heap bytes a set takes per member.
#include <benchmark/benchmark.h>
#include <malloc.h>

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

// Small blocks are counted in uordblks and separately mapped ones in hblkhd, so a table that grows
// large needs both.
size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

void BM_SetAdd(benchmark::State& state) {
  const auto& m = Members();
  for (auto _ : state) {
    const size_t before = HeapInUse();
    Set s;
    for (const Cid& c : m) s.Add(c);
    benchmark::DoNotOptimize(s.Len());
    state.PauseTiming();
    // Read while s is still alive, so the growth since before is what the set holds: 50,000,000
    // bytes over a million members gives 50. The timer is stopped for this read, but s is
    // destroyed after it resumes.
    state.counters["bytes_per_member"] = static_cast<double>(HeapInUse() - before) / kMembers;
    state.ResumeTiming();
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
