// Cost of handing values from one producer thread to one consumer thread
// through a queue of 128, with per-value sends and with batches of 64; the
// consumer takes values one at a time. Prints wall time and processor time
// (user + system, both threads) per value, and voluntary context switches
// (each one a sleep) per thousand values. The values are integers, so that
// the figures are the queue's own cost and not the allocator's.
//
//   chan_bench [value|batch|both] [rounds]
//
// Run one mode per process under `strace -c -f -e trace=futex` to count the
// futex calls, and under `taskset -c 0` to see one processor shared by both.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "chan/chan.h"

namespace vune::chan {
namespace {

constexpr size_t kValues = 1000000;
constexpr size_t kCapacity = 128;
constexpr size_t kBatch = 64;

template <class Ch>
void SendBatch(Ch& ch, uint64_t* values, size_t n) {
  if constexpr (requires { ch.SendMany(values, n); }) {
    ch.SendMany(values, n);
  } else {
    for (size_t i = 0; i < n; ++i) ch.Send(std::move(values[i]));
  }
}

void Produce(const std::shared_ptr<Chan<uint64_t>>& ch, bool batched) {
  if (!batched) {
    for (size_t i = 0; i < kValues; ++i) ch->Send(i);
  } else {
    uint64_t batch[kBatch];
    for (size_t i = 0; i < kValues; i += kBatch) {
      const size_t n = std::min(kBatch, kValues - i);
      for (size_t j = 0; j < n; ++j) batch[j] = i + j;
      SendBatch(*ch, batch, n);
    }
  }
  ch->Close();
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

void RunOnce(bool batched) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();

  auto ch = std::make_shared<Chan<uint64_t>>(kCapacity);
  std::thread producer([ch, batched] { Produce(ch, batched); });
  size_t n = 0;
  uint64_t sum = 0;
  while (std::optional<uint64_t> v = ch->Recv()) {
    sum += *v;
    ++n;
  }
  producer.join();

  const auto wall = std::chrono::steady_clock::now() - start;
  getrusage(RUSAGE_SELF, &after);
  if (n != kValues || sum != uint64_t{kValues} * (kValues - 1) / 2) {
    std::fprintf(stderr, "lost values: %zu\n", n);
    std::exit(1);
  }
  const double cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) -
                     Seconds(before.ru_stime);
  const double wall_s = std::chrono::duration<double>(wall).count();
  std::printf("%-7s wall %7.1f ns/value  cpu %7.1f ns/value  sleeps %7.2f per 1000 values\n",
              batched ? "batch" : "value", wall_s * 1e9 / kValues, cpu * 1e9 / kValues,
              static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) * 1000.0 / kValues);
}

}  // namespace
}  // namespace vune::chan

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "both";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool value = std::strcmp(mode, "batch") != 0;
  const bool batch = std::strcmp(mode, "value") != 0;
  // Interleaved, so that a change of the machine's load hits both alike.
  for (int r = 0; r < rounds; ++r) {
    if (value) vune::chan::RunOnce(false);
    if (batch) vune::chan::RunOnce(true);
  }
  return 0;
}
