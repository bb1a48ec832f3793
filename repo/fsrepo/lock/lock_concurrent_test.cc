/*
 * Races eight threads for one repository lock, then four for its release, to check that the
 * mutex-guarded table admits one holder and that Close acts once. A later round can succeed only
 * because the release before it removed both the file and the table entry.
 */
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "repo/fsrepo/lock/lock.h"

namespace vune::lock {
namespace {

TEST(LockConcurrentTest, OneOfManyThreadsGetsTheLockAndCloseActsOnce) {
  const std::string dir = ::testing::TempDir() + "lock_concurrent_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/repo.lock";
  for (int round = 0; round < 20; ++round) {
    constexpr int kThreads = 8;
    // Sized up front so that the threads write separate elements without a lock; an element left
    // at "not run" would fail the message check below.
    std::vector<Result<std::shared_ptr<Closer>>> results(kThreads, Error::New("not run"));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = Lock(dir);
      });
    }
    go = true;
    for (auto& t : threads) t.join();

    std::shared_ptr<Closer> holder;
    for (auto& r : results) {
      if (r.ok()) {
        ASSERT_FALSE(holder) << "two threads hold the lock";
        holder = *r;
      } else {
        // No "cannot acquire lock: " prefix: the losers are stopped by the table, before the file
        // is looked at.
        EXPECT_EQ(r.error().message(), "file \"" + file + "\" already locked");
      }
    }
    ASSERT_TRUE(holder);

    // Concurrent releases: one acts, all see its result.
    std::vector<Error> closes(4);
    threads.clear();
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { closes[i] = holder->Close(); });
    for (auto& t : threads) t.join();
    for (const Error& e : closes) EXPECT_FALSE(e);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vune::lock
