#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace vune {
namespace {

TEST(ScopeGuardTest, RunsOnceOnEveryWayOut) {
  int runs = 0;
  auto count = [&runs] { ++runs; };

  { ScopeGuard g(count); }
  EXPECT_EQ(runs, 1) << "end of scope";

  auto early = [&](bool leave) {
    ScopeGuard g(count);
    if (leave) return 1;
    return 2;
  };
  EXPECT_EQ(early(true), 1);
  EXPECT_EQ(runs, 2) << "early return";

  for (int i = 0; i < 3; ++i) {
    ScopeGuard g(count);
    if (i == 1) break;
  }
  EXPECT_EQ(runs, 4) << "loop body left twice, once by break";

  EXPECT_THROW(
      {
        ScopeGuard g(count);
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 5) << "exception";
}

TEST(ScopeGuardTest, DismissedGuardDoesNotRun) {
  int runs = 0;
  {
    ScopeGuard g([&runs] { ++runs; });
    g.Dismiss();
  }
  EXPECT_EQ(runs, 0);
}

TEST(ScopeGuardTest, OwnsItsFunctionUntilTheScopeEnds) {
  // The guard keeps what its function holds alive until it runs.
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  int seen = 0;
  {
    ScopeGuard g([held = std::move(value), &seen] { seen = *held; });
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace vune
