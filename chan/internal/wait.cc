#include "chan/internal/wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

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

namespace {

// Parkers of ended threads, for the next threads to use.
std::mutex pool_mu;
Parker* pool_free = nullptr;  // guarded by pool_mu

// Gives the thread's parker back to the pool when the thread ends.
struct ParkerHolder {
  Parker* parker = nullptr;
  ~ParkerHolder() {
    if (parker == nullptr) return;
    std::lock_guard<std::mutex> l(pool_mu);
    parker->next_free = pool_free;
    pool_free = parker;
    parker = nullptr;
  }
};
thread_local ParkerHolder this_thread_parker;

// The wake-ups this thread has deferred until it releases its lock.
constexpr size_t kMaxDeferred = 32;
struct DeferredWakes {
  Parker* parkers[kMaxDeferred];
  size_t n = 0;
};
thread_local DeferredWakes deferred;

}  // namespace

Parker* ThisThreadParker() {
  ParkerHolder& h = this_thread_parker;
  if (h.parker == nullptr) {
    {
      std::lock_guard<std::mutex> l(pool_mu);
      if (pool_free != nullptr) {
        h.parker = pool_free;
        pool_free = pool_free->next_free;
      }
    }
    // Never freed: see Parker.
    if (h.parker == nullptr) h.parker = new Parker;
  }
  return h.parker;
}

void DeferWake(Parker* p) {
  if (deferred.n == kMaxDeferred) {
    FutexWakeOne(&p->word);
    return;
  }
  deferred.parkers[deferred.n++] = p;
}

void FlushWakes() {
  for (size_t i = 0; i < deferred.n; ++i) FutexWakeOne(&deferred.parkers[i]->word);
  deferred.n = 0;
}

void Waiter::Park() {
  std::atomic<uint32_t>& word = parker->word;
  uint32_t expected = Parker::kIdle;
  if (!word.compare_exchange_strong(expected, Parker::kSleeping, std::memory_order_acq_rel)) {
    return;  // already woken
  }
  do {
    FutexWait(&word, Parker::kSleeping);
  } while (word.load(std::memory_order_acquire) == Parker::kSleeping);
}

void FutexLock::LockSlow() {
  // Mark the lock as slept on before sleeping; whoever unlocks it then wakes
  // one sleeper. A taker that gets the lock this way keeps the mark, since
  // another may still sleep: at worst one wake-up call too many.
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    FutexWait(&state_, kContended);
  }
}

}  // namespace vune::chan::internal
