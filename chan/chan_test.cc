/*
 * Exercises Chan and Signal from outside, first on one thread, where TrySelect and TryRecv show
 * the state without blocking, then with real threads that block in Send, Recv, Wait and Select.
 * Threaded tests share channels through shared_ptr but often keep results in locals captured by
 * reference, so they join their threads before those locals go out of scope. The last two tests
 * race senders, receivers and a signal, and check that no value is lost or delivered twice.
 */
#include "chan/chan.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vune::chan {
namespace {

// TrySelect returns the index of the case that ran, so 0 means the only case sent. When nothing is
// ready the result is 1, the number of cases.
bool TrySend(Chan<int>& ch, int v) { return TrySelect({OnSend(ch, &v)}) == 0; }

TEST(ChanTest, BufferedCapacityIsExact) {
  for (size_t cap : {size_t{1}, size_t{128}}) {
    Chan<int> ch(cap);
    for (size_t i = 0; i < cap; ++i) ASSERT_TRUE(TrySend(ch, static_cast<int>(i))) << cap;
    EXPECT_FALSE(TrySend(ch, -1)) << cap;
    EXPECT_EQ(ch.size(), cap);
    // Values come out in order; each receive frees one place.
    std::optional<int> v;
    ASSERT_TRUE(ch.TryRecv(&v));
    EXPECT_EQ(v, 0);
    // The queue is full again after this: for 128 it holds 1 to 127 and then 1000, so the next
    // send must fail.
    EXPECT_TRUE(TrySend(ch, 1000));
    EXPECT_FALSE(TrySend(ch, -1));
  }
}

TEST(ChanTest, HandOffNeedsAReceiver) {
  auto ch = std::make_shared<Chan<std::string>>(0);
  std::string v = "x";
  EXPECT_EQ(TrySelect({OnSend(*ch, &v)}), 1u);
  EXPECT_EQ(v, "x");  // not taken
  std::optional<std::string> out;
  EXPECT_FALSE(ch->TryRecv(&out));

  Signal sent;
  std::thread sender([ch, &sent] {
    ch->Send("hello");
    sent.Fire();
  });
  EXPECT_EQ(ch->Recv(), "hello");
  sent.Wait();
  sender.join();
  EXPECT_EQ(ch->size(), 0u);
}

TEST(ChanTest, CloseKeepsQueuedValuesReadable) {
  Chan<int> ch(128);
  for (int i = 0; i < 3; ++i) ch.Send(i);
  ch.Close();
  ch.Close();  // idempotent
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Recv(), i);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  // Starts non-empty to show that TryRecv clears it. A closed, drained channel gives true with no
  // value, while an open, empty one gives false.
  std::optional<int> v = 5;
  EXPECT_TRUE(ch.TryRecv(&v));
  EXPECT_EQ(v, std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceivers) {
  for (size_t cap : {size_t{0}, size_t{1}}) {
    auto ch = std::make_shared<Chan<int>>(cap);
    std::vector<std::thread> receivers;
    std::atomic<int> ends{0};
    for (int i = 0; i < 4; ++i) {
      receivers.emplace_back([ch, &ends] {
        if (!ch->Recv().has_value()) ++ends;
      });
    }
    // May run before some receivers have blocked; Recv must return no value in either case.
    ch->Close();
    for (auto& t : receivers) t.join();
    EXPECT_EQ(ends.load(), 4);
  }
}

TEST(ChanDeathTest, SendOnClosedAborts) {
  // Runs the death test in a freshly started process instead of a bare fork, which matters as
  // other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Chan<int> ch(1);
  ch.Close();
  EXPECT_DEATH(ch.Send(1), "send on closed channel");
}

TEST(ChanTest, SignalFiresOnceForEveryWaiter) {
  auto sig = std::make_shared<Signal>();
  EXPECT_FALSE(sig->Fired());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([sig] { sig->Wait(); });
  sig->Fire();
  sig->Fire();
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(sig->Fired());
  sig->Wait();  // returns at once
}

TEST(ChanTest, RecvOrAndSendOrPreferTheSignal) {
  Chan<std::string> ch(1);
  Signal sig;
  std::optional<std::string> out;
  ch.Send("queued");
  sig.Fire();
  // Both cases are ready: the signal is tested first.
  EXPECT_FALSE(RecvOr(ch, sig, &out));
  EXPECT_FALSE(out.has_value());

  Chan<std::string> empty(1);
  Signal open;
  std::string v = "value";
  EXPECT_TRUE(SendOr(empty, std::move(v), open));
  EXPECT_TRUE(RecvOr(empty, open, &out));
  EXPECT_EQ(out, "value");

  // A full queue and a fired signal: the value stays with the caller.
  std::string keep = "keep";
  // "queued" still fills the one place, because the earlier RecvOr chose the signal. std::move is
  // only a cast, so keep stays intact unless SendOr takes from it.
  EXPECT_FALSE(SendOr(ch, std::move(keep), sig));
  EXPECT_EQ(keep, "keep");
}

// A hand-off raced against a signal: the value passes exactly when both sides
// say it did.
TEST(ChanTest, HandOffAgainstSignalIsAllOrNothing) {
  for (int round = 0; round < 300; ++round) {
    auto ch = std::make_shared<Chan<std::string>>(0);
    auto sig = std::make_shared<Signal>();
    bool sent = false;
    bool got = false;
    std::string left;
    std::optional<std::string> out;
    std::thread s([&] {
      std::string v = "payload";
      sent = SendOr(*ch, std::move(v), *sig);
      left = v;
    });
    std::thread r([&] { got = RecvOr(*ch, *sig, &out) && out.has_value(); });
    // Yielding on even rounds gives the two threads a chance to meet before the signal, so both
    // outcomes can occur.
    if (round % 2 == 0) std::this_thread::yield();
    sig->Fire();
    s.join();
    r.join();
    // The plain bools and strings are read only after both joins, which order the threads' writes
    // before these reads.
    ASSERT_EQ(sent, got) << round;
    if (sent) {
      EXPECT_EQ(*out, "payload");
    } else {
      EXPECT_EQ(left, "payload");
    }
  }
}

// Many senders and receivers, with Select over two queues: every value is
// delivered exactly once.
TEST(ChanTest, ManyTasksLoseAndDuplicateNothing) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{128}}) {
    auto a = std::make_shared<Chan<int>>(cap);
    auto b = std::make_shared<Chan<int>>(cap);
    constexpr int kSenders = 4;
    constexpr int kPerSender = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([a, b, s] {
        for (int i = 0; i < kPerSender; ++i) {
          // Each sender has its own range, so values are unique: sender 3 at i = 1999 sends 7999,
          // the last index of seen.
          int v = s * kPerSender + i;
          Select({OnSend(*a, &v), OnSend(*b, &v)});
        }
      });
    }
    std::vector<std::atomic<int>> seen(kSenders * kPerSender);
    auto done = std::make_shared<Signal>();
    std::vector<std::thread> receivers;
    for (int r = 0; r < 3; ++r) {
      receivers.emplace_back([a, b, done, &seen] {
        for (;;) {
          std::optional<int> va, vb;
          size_t i = Select({OnRecv(*a, &va), OnRecv(*b, &vb), OnSignal(*done)});
          if (i == 2) return;
          std::optional<int>& v = i == 0 ? va : vb;
          ASSERT_TRUE(v.has_value());
          seen[*v]++;
        }
      });
    }
    // Senders must finish while receivers still run: with capacity 0 a send needs a partner, and
    // stopping receivers first could block it for ever.
    for (auto& t : senders) t.join();
    // Drain what is still queued, then stop the receivers.
    std::optional<int> v;
    while (a->TryRecv(&v)) seen[*v]++;
    while (b->TryRecv(&v)) seen[*v]++;
    done->Fire();
    for (auto& t : receivers) t.join();
    while (a->TryRecv(&v)) seen[*v]++;
    while (b->TryRecv(&v)) seen[*v]++;
    // A count of 0 would mean a lost value, 2 a duplicate.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "cap " << cap << " value " << i;
  }
}

}  // namespace
}  // namespace vune::chan
