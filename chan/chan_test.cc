#include "chan/chan.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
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
    for (auto& t : senders) t.join();
    // Drain what is still queued, then stop the receivers.
    std::optional<int> v;
    while (a->TryRecv(&v)) seen[*v]++;
    while (b->TryRecv(&v)) seen[*v]++;
    done->Fire();
    for (auto& t : receivers) t.join();
    while (a->TryRecv(&v)) seen[*v]++;
    while (b->TryRecv(&v)) seen[*v]++;
    for (size_t i = 0; i < seen.size(); ++i)
      ASSERT_EQ(seen[i].load(), 1) << "cap " << cap << " value " << i;
  }
}

// Batches of values tagged with their producer and position.
struct Tagged {
  int producer = -1;
  int seq = -1;
};

std::vector<std::string> Words(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i)
    v.push_back("value-" + std::to_string(i) + "-long-enough-to-be-on-the-heap");
  return v;
}

// Receives until `count` values have come; a batch sender still holding
// values is then registered on the queue (it can queue at most 2 * capacity
// + 2 values by itself: what fits and one handed to a waiting receiver,
// before it registers and again while it registers).
template <class T>
void ReceiveUntilSenderWaits(Chan<T>& ch, std::vector<T>* got) {
  const size_t count = 2 * ch.capacity() + 3;
  while (got->size() < count) got->push_back(*ch.Recv());
}

// Producers that mix batches of many sizes (below, at and above the
// capacity) with single sends, and consumers that only Recv: every value
// arrives exactly once, and each consumer sees each producer's values in the
// order sent.
TEST(ChanBatchTest, BatchesKeepOrderAndLoseNothing) {
  struct Shape {
    size_t capacity;
    int producers;
    int consumers;
  };
  for (Shape shape : {Shape{0, 1, 1}, Shape{1, 1, 1}, Shape{4, 1, 1}, Shape{128, 1, 1},
                      Shape{0, 3, 3}, Shape{3, 3, 2}, Shape{128, 2, 3}}) {
    for (int round = 0; round < 20; ++round) {
      constexpr int kPerProducer = 3000;
      auto ch = std::make_shared<Chan<Tagged>>(shape.capacity);
      std::vector<std::thread> producers;
      for (int p = 0; p < shape.producers; ++p) {
        producers.emplace_back([ch, p, round] {
          std::vector<Tagged> batch;
          int seq = 0;
          size_t size = static_cast<size_t>(p + round) % 7;
          while (seq < kPerProducer) {
            size = (size * 5 + 3) % 200;  // 0 .. 199, varying
            batch.clear();
            for (size_t i = 0; i < size && seq < kPerProducer; ++i) batch.push_back({p, seq++});
            ch->SendMany(batch.data(), batch.size());
            if (seq < kPerProducer && size % 3 == 0) ch->Send({p, seq++});
          }
        });
      }
      std::vector<std::vector<int>> counts(shape.producers, std::vector<int>(kPerProducer));
      std::vector<std::vector<std::vector<int>>> seen(shape.consumers);
      std::vector<std::thread> consumers;
      for (int c = 0; c < shape.consumers; ++c) {
        seen[c].resize(shape.producers);
        consumers.emplace_back([ch, c, &seen] {
          while (std::optional<Tagged> v = ch->Recv()) seen[c][v->producer].push_back(v->seq);
        });
      }
      for (auto& t : producers) t.join();
      ch->Close();
      for (auto& t : consumers) t.join();
      for (int c = 0; c < shape.consumers; ++c) {
        for (int p = 0; p < shape.producers; ++p) {
          const std::vector<int>& s = seen[c][p];
          ASSERT_TRUE(std::is_sorted(s.begin(), s.end()))
              << "capacity " << shape.capacity << " consumer " << c << " producer " << p;
          for (int seq : s) counts[p][seq]++;
        }
      }
      for (int p = 0; p < shape.producers; ++p) {
        for (int i = 0; i < kPerProducer; ++i) {
          ASSERT_EQ(counts[p][i], 1)
              << "capacity " << shape.capacity << " producer " << p << " value " << i;
        }
      }
    }
  }
}

// While a registered batch sender still holds values, the queue is never
// empty: receives that never block get every remaining value, in order.
TEST(ChanBatchTest, QueueNeverRunsDryWhileABatchWaits) {
  for (size_t cap : {size_t{1}, size_t{4}}) {
    auto ch = std::make_shared<Chan<std::string>>(cap);
    const std::vector<std::string> words = Words(50);
    std::thread sender([ch, &words] {
      std::vector<std::string> v = words;
      ch->SendMany(v.data(), v.size());
    });
    std::vector<std::string> got;
    ReceiveUntilSenderWaits(*ch, &got);
    while (got.size() < words.size()) {
      std::optional<std::string> v;
      ASSERT_TRUE(ch->TryRecv(&v)) << "capacity " << cap << " after " << got.size();
      ASSERT_TRUE(v.has_value());
      got.push_back(std::move(*v));
    }
    sender.join();
    EXPECT_EQ(got, words);
    ch->Close();
    EXPECT_EQ(ch->Recv(), std::nullopt);
  }
}

// A waiting batch sender whose signal fires returns the number of values that
// went in; those are received in order, the others stay with it untouched.
TEST(ChanBatchTest, SignalStopsABatchPartWay) {
  for (size_t cap : {size_t{0}, size_t{2}}) {
    auto ch = std::make_shared<Chan<std::string>>(cap);
    auto sig = std::make_shared<Signal>();
    const std::vector<std::string> words = Words(20);
    std::vector<std::string> values = words;
    size_t sent = 0;
    std::thread sender([&] { sent = SendManyOr(*ch, values.data(), values.size(), *sig); });
    std::vector<std::string> got;
    ReceiveUntilSenderWaits(*ch, &got);
    sig->Fire();
    sender.join();
    // Nothing was received after the sender was seen waiting: it has filled
    // the queue and holds the rest.
    ASSERT_EQ(sent, got.size() + cap) << "capacity " << cap;
    EXPECT_EQ(ch->size(), cap);
    for (size_t i = sent; i < values.size(); ++i) EXPECT_EQ(values[i], words[i]) << i;
    std::optional<std::string> v;
    while (ch->TryRecv(&v)) got.push_back(std::move(*v));
    EXPECT_EQ(got, std::vector<std::string>(words.begin(), words.begin() + sent));
  }
}

TEST(ChanBatchTest, SendManyOrTestsTheSignalFirst) {
  Chan<std::string> ch(8);
  Signal sig;
  std::vector<std::string> values = Words(3);
  // Room and an open signal: everything goes at once.
  EXPECT_EQ(SendManyOr(ch, values.data(), values.size(), sig), 3u);
  EXPECT_EQ(ch.size(), 3u);
  // Room and a fired signal: nothing goes.
  sig.Fire();
  std::vector<std::string> more = Words(2);
  EXPECT_EQ(SendManyOr(ch, more.data(), more.size(), sig), 0u);
  EXPECT_EQ(more, Words(2));
  EXPECT_EQ(ch.size(), 3u);
}

// TryRecvMany takes what can be had at once, in order: queued values first,
// then those a waiting batch sender still holds, which it then wakes.
TEST(ChanBatchTest, TryRecvManyTakesWhatCanBeHad) {
  Chan<int> ch(8);
  for (int i = 0; i < 5; ++i) ch.Send(i);
  std::vector<int> got;
  EXPECT_EQ(ch.TryRecvMany(&got, 3), 3u);
  EXPECT_EQ(ch.TryRecvMany(&got, 10), 2u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ch.TryRecvMany(&got, 10), 0u);  // empty and open
  ch.Close();
  EXPECT_EQ(ch.TryRecvMany(&got, 10), 0u);
  EXPECT_TRUE(ch.closed());

  for (size_t cap : {size_t{0}, size_t{2}}) {
    auto q = std::make_shared<Chan<std::string>>(cap);
    const std::vector<std::string> words = Words(30);
    std::thread sender([q, &words] {
      std::vector<std::string> v = words;
      q->SendMany(v.data(), v.size());
    });
    std::vector<std::string> all;
    ReceiveUntilSenderWaits(*q, &all);
    const size_t before = all.size();
    EXPECT_EQ(q->TryRecvMany(&all, 100), words.size() - before) << "capacity " << cap;
    sender.join();
    EXPECT_EQ(all, words);
    EXPECT_EQ(q->size(), 0u);
  }
}

TEST(ChanBatchDeathTest, CloseWhileABatchSenderWaitsAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto ch = std::make_shared<Chan<int>>(1);
        std::thread sender([ch] {
          std::vector<int> v(20);
          std::iota(v.begin(), v.end(), 0);
          ch->SendMany(v.data(), v.size());
        });
        std::vector<int> got;
        ReceiveUntilSenderWaits(*ch, &got);
        ch->Close();
        sender.join();
      },
      "send on closed channel");
  Chan<int> closed(4);
  closed.Close();
  int v[2] = {1, 2};
  EXPECT_DEATH(closed.SendMany(v, 2), "send on closed channel");
}

// Select over queues that batch senders fill (one buffered, one a hand-off):
// each queue's values come in order, each exactly once.
TEST(ChanBatchTest, SelectOverQueuesThatBatchesFill) {
  constexpr int kValues = 5000;
  auto a = std::make_shared<Chan<int>>(16);
  auto b = std::make_shared<Chan<int>>(0);
  auto fill = [](const std::shared_ptr<Chan<int>>& ch) {
    std::vector<int> v(kValues);
    std::iota(v.begin(), v.end(), 0);
    for (size_t i = 0; i < v.size(); i += 37)
      ch->SendMany(&v[i], std::min<size_t>(37, v.size() - i));
    ch->Close();
  };
  std::thread fa(fill, a), fb(fill, b);
  std::vector<int> got_a, got_b;
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    std::optional<int> va, vb;
    if (a_open && b_open) {
      if (Select({OnRecv(*a, &va), OnRecv(*b, &vb)}) == 0) {
        a_open = va.has_value();
        if (va) got_a.push_back(*va);
      } else {
        b_open = vb.has_value();
        if (vb) got_b.push_back(*vb);
      }
    } else if (a_open) {
      va = a->Recv();
      a_open = va.has_value();
      if (va) got_a.push_back(*va);
    } else {
      vb = b->Recv();
      b_open = vb.has_value();
      if (vb) got_b.push_back(*vb);
    }
  }
  fa.join();
  fb.join();
  std::vector<int> want(kValues);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got_a, want);
  EXPECT_EQ(got_b, want);
}

}  // namespace
}  // namespace vune::chan
