#include "chan/internal/wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vune::chan::internal {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  // EAGAIN (the word changed) and EINTR both mean "look again".
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool Waiter::Park() {
  uint32_t expected = kIdle;
  if (!wake.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    return false;  // already woken
  }
  do {
    FutexWait(&wake, kSleeping);
  } while (wake.load(std::memory_order_acquire) == kSleeping);
  return true;
}

void FutexLock::LockSlow() {
  // Mark the lock as slept on before sleeping; whoever unlocks it then wakes
  // one sleeper. A taker that gets the lock this way keeps the mark, since
  // another may still sleep: at worst one wake-up call too many.
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    FutexWait(&state_, kContended);
  }
}

void Abort(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vune::chan::internal
