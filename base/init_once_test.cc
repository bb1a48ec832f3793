#include "base/init_once.h"

#include <gtest/gtest.h>

#include <string>

namespace vune {
namespace {

// Two start-ups that reach each other, as packages' Init functions do: A's
// body runs B's Init, whose body runs A's Init again while A's body runs.
std::string trace;
void InitB();
void InitA() {
  static InitOnce once;
  once.Run([] {
    trace += "a(";
    InitB();
    trace += ")";
  });
}
void InitB() {
  static InitOnce once;
  once.Run([] {
    trace += "b(";
    InitA();  // re-entry: returns at once
    trace += ")";
  });
}

TEST(InitOnceTest, BodyRunsOnceAndReentryReturnsAtOnce) {
  InitA();
  EXPECT_EQ(trace, "a(b())");
  InitA();
  InitB();
  EXPECT_EQ(trace, "a(b())") << "later calls run nothing";
}

TEST(InitOnceTest, EachFlagGuardsItsOwnBody) {
  InitOnce first;
  InitOnce second;
  int runs = 0;
  first.Run([&runs] { ++runs; });
  first.Run([&runs] { ++runs; });
  second.Run([&runs] { runs += 10; });
  EXPECT_EQ(runs, 11);
}

}  // namespace
}  // namespace vune
