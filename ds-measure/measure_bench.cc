// Cost of a block read on the repository's datastore road when several
// threads read at once: Get through a measuring wrapper around a mount whose
// /blocks mount is a second measuring wrapper around an in-memory store (the
// "/" mount is a third wrapper around an empty one, as the repository has
// it). The in-memory store is read-only and shares nothing between readers,
// so what the figures show is the cost of the wrappers and the mount.
//
// For 1, 2, 4 and 8 threads it prints the operations per second in all and
// per thread, and the total against one thread: the median of several
// rounds, the thread counts interleaved within each round. The same reads
// straight from the in-memory store run interleaved with them, as the
// machine's own limit (and a check on its load).
//
// Usage: ds-measure_bench [OPS_PER_THREAD] [ROUNDS]   (default 300000 and 5)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/syncmount/syncmount.h"
#include "ds-measure/measure.h"

namespace {

using vune::Error;
using vune::Result;
using vune::datastore::Key;
using vune::datastore::Value;

constexpr int kKeys = 1024;
constexpr size_t kValueSize = 64;

// A store filled once and then only read: Get takes no lock.
class FrozenStore final : public vune::datastore::Datastore {
 public:
  explicit FrozenStore(std::unordered_map<std::string, std::string> data)
      : data_(std::move(data)) {}

  Result<Value> Get(const Key& key) override {
    auto it = data_.find(key.String());
    if (it == data_.end()) return vune::datastore::ErrNotFound();
    return Value(it->second);
  }
  Result<bool> Has(const Key& key) override { return data_.count(key.String()) > 0; }
  Error Put(const Key&, Value) override { return Error::New("read-only"); }
  Error Delete(const Key&) override { return Error::New("read-only"); }
  Result<vune::query::ResultsPtr> Query(vune::query::Query) override {
    return Error::New("read-only");
  }

 private:
  const std::unordered_map<std::string, std::string> data_;
};

// Lets the main thread release every reader at once and wait for them,
// sleeping on a condition variable.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Seconds for threads readers doing ops Gets each, from the moment they are
// released until the last one ends.
double Run(vune::datastore::Datastore& ds, const std::vector<Key>& keys, int threads, int ops) {
  Gate gate;
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; t++) {
    readers.emplace_back([&, t] {
      gate.Wait();
      size_t bytes = 0;
      for (int i = 0; i < ops; i++) {
        Result<Value> v = ds.Get(keys[static_cast<size_t>(t * 131 + i) % keys.size()]);
        if (!v.ok()) {
          std::fprintf(stderr, "Get: %s\n", v.error().message().c_str());
          std::exit(1);
        }
        bytes += v->bytes().size();
      }
      if (bytes != kValueSize * static_cast<size_t>(ops)) std::exit(1);
    });
  }
  auto start = std::chrono::steady_clock::now();
  gate.Open();
  for (auto& r : readers) r.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int ops = argc > 1 ? std::atoi(argv[1]) : 300000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  vune::measure::Init();
  vune::syncmount::Init();

  std::unordered_map<std::string, std::string> data;
  std::vector<Key> keys;
  for (int i = 0; i < kKeys; i++) {
    std::string name = "CIQ" + std::to_string(i);
    name.resize(59, 'A');  // about the length of a block key's name
    data["/" + name] = std::string(kValueSize, 'v');
    keys.push_back(vune::datastore::NewKey("/blocks/" + name));
  }
  auto store = std::make_shared<FrozenStore>(data);
  std::vector<Key> store_keys;
  for (const Key& k : keys) store_keys.push_back(vune::datastore::NewKey(k.String().substr(7)));
  auto blocks = vune::measure::New("bench.blocks", std::make_shared<FrozenStore>(std::move(data)));
  auto other = vune::measure::New(
      "bench.leveldb",
      std::make_shared<FrozenStore>(std::unordered_map<std::string, std::string>()));
  auto mount = vune::syncmount::New(
      {{vune::datastore::NewKey("/blocks"), blocks}, {vune::datastore::NewKey("/"), other}});
  auto ds = vune::measure::New("bench.mount", mount);

  const int counts[] = {1, 2, 4, 8};
  std::vector<std::vector<double>> seconds(std::size(counts)), store_seconds(std::size(counts));
  Run(*ds, keys, 1, ops / 10);  // warm-up
  for (int r = 0; r < rounds; r++) {
    for (size_t c = 0; c < std::size(counts); c++) {
      seconds[c].push_back(Run(*ds, keys, counts[c], ops));
      store_seconds[c].push_back(Run(*store, store_keys, counts[c], ops));
    }
  }
  auto print = [&](const char* title, std::vector<std::vector<double>>& runs) {
    std::printf("%s, %d Gets per thread, median of %d\n", title, ops, rounds);
    std::printf("threads  total ops/s  ops/s per thread  total vs 1 thread\n");
    double one = 0;
    for (size_t c = 0; c < std::size(counts); c++) {
      std::vector<double>& s = runs[c];
      std::sort(s.begin(), s.end());
      double rate = static_cast<double>(ops) * counts[c] / s[s.size() / 2];
      if (c == 0) one = rate;
      std::printf("%7d  %11.0f  %16.0f  %17.2f\n", counts[c], rate, rate / counts[c], rate / one);
    }
  };
  print("Get through measure -> mount -> measure", seconds);
  print("Get from the in-memory store alone", store_seconds);
  return 0;
}
