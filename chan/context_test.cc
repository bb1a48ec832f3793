#include "chan/context.h"

#include <any>
#include <chrono>
#include <string>

#include "gtest/gtest.h"

namespace vune::chan {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, ErrorTexts) {
  EXPECT_EQ(ErrCanceled().message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().message(), "context deadline exceeded");
}

TEST(ContextTest, BackgroundIsNeverDone) {
  ContextPtr bg = Background();
  EXPECT_EQ(bg, Background());
  EXPECT_FALSE(bg->Done().Fired());
  EXPECT_FALSE(bg->Err());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  cancel_child();  // a second call changes nothing
  EXPECT_TRUE(child->Done().Fired());
  EXPECT_EQ(child->Err(), ErrCanceled());
  grandchild->Done().Wait();
  EXPECT_EQ(grandchild->Err(), ErrCanceled());
  EXPECT_FALSE(parent->Done().Fired());
  EXPECT_FALSE(sibling->Done().Fired());
  EXPECT_FALSE(parent->Err());

  cancel_parent();
  sibling->Done().Wait();
  EXPECT_EQ(sibling->Err(), ErrCanceled());

  // A child of a cancelled context is cancelled from the start.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late->Done().Fired());
  EXPECT_EQ(late->Err(), ErrCanceled());
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(ContextTest, ValuesAreSeenByDescendantsUnderTheirOwnKey) {
  static const char key_a = 0, key_b = 0;
  ContextPtr bg = Background();
  EXPECT_EQ(bg->Value(&key_a), nullptr);

  auto [parent, cancel] = WithCancel(bg);
  ContextPtr a = WithValue(parent, &key_a, std::string("one"));
  ContextPtr b = WithValue(a, &key_b, 2);
  ContextPtr a2 = WithValue(b, &key_a, std::string("two"));
  auto [child, cancel_child] = WithCancel(a2);

  EXPECT_EQ(parent->Value(&key_a), nullptr);
  ASSERT_NE(a->Value(&key_a), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*a->Value(&key_a)), "one");
  EXPECT_EQ(a->Value(&key_b), nullptr);
  ASSERT_NE(child->Value(&key_b), nullptr);
  EXPECT_EQ(std::any_cast<int>(*child->Value(&key_b)), 2);
  // The nearest value under a key hides the ones further up.
  EXPECT_EQ(std::any_cast<std::string>(*child->Value(&key_a)), "two");
  EXPECT_EQ(std::any_cast<std::string>(*b->Value(&key_a)), "one");

  // A value context follows its parent's cancellation.
  EXPECT_FALSE(a2->Done().Fired());
  cancel();
  child->Done().Wait();
  EXPECT_TRUE(a->Done().Fired());
  EXPECT_EQ(a2->Err(), ErrCanceled());
  cancel_child();
}

TEST(ContextTest, DeadlineFiresDone) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(5));
  auto [child, cancel_child] = WithCancel(ctx);
  child->Done().Wait();
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded());
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded());
  cancel();  // after the deadline: the reason stays
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded());
  cancel_child();
}

TEST(ContextTest, PassedDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - milliseconds(1));
  EXPECT_TRUE(ctx->Done().Fired());
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded());
  cancel();
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [early, cancel_early] = WithTimeout(Background(), milliseconds(2));
  cancel_early();
  EXPECT_EQ(early->Err(), ErrCanceled());
  // Once a later deadline has fired, the earlier one has passed too.
  auto [later, cancel_later] = WithTimeout(Background(), milliseconds(10));
  later->Done().Wait();
  EXPECT_EQ(early->Err(), ErrCanceled());
  cancel_later();
}

TEST(ContextTest, CancelWhileTheTimerWaitsForTheDeadline) {
  // The timer sleeps until the first deadline; cancelling that context
  // removes its entry, and the timer must not read the removed entry when it
  // wakes for the next one.
  for (int i = 0; i < 50; ++i) {
    auto [far, cancel_far] = WithTimeout(Background(), std::chrono::hours(1));
    // Once this deadline fires, the timer goes on to wait for the far one.
    auto [near, cancel_near] = WithTimeout(Background(), milliseconds(1));
    near->Done().Wait();
    cancel_far();
    auto [next, cancel_next] = WithTimeout(Background(), milliseconds(1));
    next->Done().Wait();
    EXPECT_EQ(far->Err(), ErrCanceled());
    EXPECT_EQ(next->Err(), ErrDeadlineExceeded());
    cancel_near();
    cancel_next();
  }
}

TEST(ContextTest, ManyDeadlinesShareTheTimer) {
  std::vector<std::pair<ContextPtr, CancelFunc>> ctxs;
  for (int i = 0; i < 200; ++i) ctxs.push_back(WithTimeout(Background(), milliseconds(1 + i % 7)));
  for (auto& [ctx, cancel] : ctxs) {
    ctx->Done().Wait();
    EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded());
    cancel();
  }
}

}  // namespace
}  // namespace vune::chan
