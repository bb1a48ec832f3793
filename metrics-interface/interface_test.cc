#include "metrics-interface/interface.h"

#include <gtest/gtest.h>

namespace vune::metricsinterface {
namespace {

TEST(MetricsInterfaceInitTest, MakesTheErrorOnce) {
  Init();
  // The text as the system has it, misspelling included.
  EXPECT_EQ(ErrImplemented().message(), "there is implemenation already injected");
  EXPECT_EQ(ErrImplemented(), ErrImplemented());
  EXPECT_FALSE(ErrImplemented() == Error::New("there is implemenation already injected"));
}

}  // namespace
}  // namespace vune::metricsinterface
