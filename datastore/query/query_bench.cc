// Cost of the listing chain: a store's producer filling a queue of 128, the
// stream's pump into its output queue of 128, and two forwarding stages over
// unbuffered hand-offs (as the mount's key-transform and the blockstore's
// namespace wrappers add), read to the end by one consumer.
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "chan/chan.h"
#include "chan/task.h"
#include "datastore/query/query.h"

namespace vune::query {
namespace {

constexpr int kKeys = 200000;

class PassAll : public Filter {
 public:
  bool Keep(const Entry&) const override { return true; }
};

std::vector<std::string> MakeKeys() {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    // About the length of a block key: "/" and 59 characters of base32.
    std::string k = "/CIQ" + std::to_string(i);
    k.resize(60, 'A');
    keys.push_back(std::move(k));
  }
  return keys;
}

void BM_ListingChain(benchmark::State& state) {
  Init();
  auto pass = std::make_shared<PassAll>();
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = std::make_shared<std::vector<std::string>>(MakeKeys());
    state.ResumeTiming();

    auto res = std::make_shared<ResultChan>(128);
    Query q;
    q.KeysOnly = true;
    ResultsPtr r = ResultsWithChan(q, res);
    chan::StartTask([res, keys, stream = r->Process()] {
      for (std::string& k : *keys) {
        if (!chan::SendOr(*res, Result(std::move(k), Value()), stream->Closing())) break;
      }
      res->Close();
    });
    r = NaiveFilter(r, pass);
    r = NaiveFilter(r, pass);
    int64_t n = 0;
    while (std::optional<Result> x = r->Next()->Recv()) {
      benchmark::DoNotOptimize(x->Key.data());
      ++n;
    }
    if (n != kKeys) state.SkipWithError("lost keys");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  state.counters["per_key"] = benchmark::Counter(static_cast<double>(state.iterations()) * kKeys,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListingChain)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One queue between two threads.
void BM_QueueHop(benchmark::State& state) {
  const size_t cap = static_cast<size_t>(state.range(0));
  constexpr int kItems = 100000;
  for (auto _ : state) {
    auto ch = std::make_shared<chan::Chan<std::string>>(cap);
    chan::StartTask([ch] {
      for (int i = 0; i < kItems; ++i) ch->Send(std::string(40, 'k'));
      ch->Close();
    });
    int n = 0;
    while (ch->Recv()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["per_item"] = benchmark::Counter(static_cast<double>(state.iterations()) * kItems,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueHop)->Arg(0)->Arg(1)->Arg(128)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vune::query

BENCHMARK_MAIN();
