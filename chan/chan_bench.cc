// Cost of handing values between threads.
//
//   value, batch: one producer thread hands 1,000,000 values to one consumer
//     thread through a queue of 128, sending one value at a time (value) or
//     batches of 64 (batch); the consumer takes values one at a time.
//   chain, chainbatch: the shape of a listing: the producer fills a queue of
//     128, two forwarding threads pass the values on over unbuffered
//     hand-offs, and the consumer takes them one at a time. In chainbatch the
//     producer sends batches of 64 and each forwarder takes its first value
//     with Recv, gathers up to 63 more with TryRecvMany and passes them on
//     with SendMany.
//
// Prints wall time and processor time (user + system, all threads) per value,
// and voluntary context switches (each one a sleep) per thousand values. The
// values are integers, so that the figures are the queues' own cost and not
// the allocator's.
//
//   chan_bench [value|batch|chain|chainbatch|all] [rounds]
//
// Run one mode per process under `strace -c -f -e trace=futex` to count the
// futex calls, and under `taskset -c 0` to see one processor shared by all.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chan/chan.h"

namespace vune::chan {
namespace {

constexpr size_t kValues = 1000000;
constexpr size_t kCapacity = 128;
constexpr size_t kBatch = 64;

using Queue = Chan<uint64_t>;
using QueuePtr = std::shared_ptr<Queue>;

// Sends a batch; one value at a time where the package has no batched send,
// so that the program also measures older versions of the package.
template <class Ch>
void SendBatch(Ch& ch, uint64_t* values, size_t n) {
  if constexpr (requires { ch.SendMany(values, n); }) {
    ch.SendMany(values, n);
  } else {
    for (size_t i = 0; i < n; ++i) ch.Send(std::move(values[i]));
  }
}

void Produce(const QueuePtr& out, bool batched) {
  if (!batched) {
    for (size_t i = 0; i < kValues; ++i) out->Send(i);
  } else {
    uint64_t batch[kBatch];
    for (size_t i = 0; i < kValues; i += kBatch) {
      const size_t n = std::min(kBatch, kValues - i);
      for (size_t j = 0; j < n; ++j) batch[j] = i + j;
      SendBatch(*out, batch, n);
    }
  }
  out->Close();
}

template <class Ch>
void Forward(Ch& in, Ch& out, bool batched) {
  std::vector<uint64_t> batch;
  while (std::optional<uint64_t> v = in.Recv()) {
    if constexpr (requires { in.TryRecvMany(&batch, kBatch); }) {
      if (batched) {
        batch.clear();
        batch.push_back(*v);
        in.TryRecvMany(&batch, kBatch - 1);
        out.SendMany(batch.data(), batch.size());
        continue;
      }
    }
    out.Send(*v);
  }
  out.Close();
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

void RunOnce(const std::string& mode) {
  const bool chain = mode.starts_with("chain");
  const bool batched = mode == "batch" || mode == "chainbatch";
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();

  auto first = std::make_shared<Queue>(kCapacity);
  QueuePtr last = first;
  std::vector<std::thread> threads;
  threads.emplace_back([first, batched] { Produce(first, batched); });
  if (chain) {
    for (int i = 0; i < 2; ++i) {
      auto next = std::make_shared<Queue>(0);
      threads.emplace_back([in = last, next, batched] { Forward(*in, *next, batched); });
      last = next;
    }
  }
  size_t n = 0;
  uint64_t sum = 0;
  while (std::optional<uint64_t> v = last->Recv()) {
    sum += *v;
    ++n;
  }
  for (auto& t : threads) t.join();

  const auto wall = std::chrono::steady_clock::now() - start;
  getrusage(RUSAGE_SELF, &after);
  if (n != kValues || sum != uint64_t{kValues} * (kValues - 1) / 2) {
    std::fprintf(stderr, "lost values: %zu\n", n);
    std::exit(1);
  }
  const double cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) -
                     Seconds(before.ru_stime);
  const double wall_s = std::chrono::duration<double>(wall).count();
  std::printf("%-10s wall %8.1f ns/value  cpu %8.1f ns/value  sleeps %7.2f per 1000 values\n",
              mode.c_str(), wall_s * 1e9 / kValues, cpu * 1e9 / kValues,
              static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) * 1000.0 / kValues);
}

}  // namespace
}  // namespace vune::chan

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> modes;
  if (mode == "all") {
    modes = {"value", "batch", "chain", "chainbatch"};
  } else if (mode == "value" || mode == "batch" || mode == "chain" || mode == "chainbatch") {
    modes = {mode};
  } else {
    std::fprintf(stderr, "usage: %s [value|batch|chain|chainbatch|all] [rounds]\n", argv[0]);
    return 2;
  }
  // Interleaved, so that a change of the machine's load hits every mode alike.
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& m : modes) vune::chan::RunOnce(m);
  }
  return 0;
}
