#include "base/abort.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace vune {
namespace {

TEST(AbortDeathTest, WritesTheWholeLineAndNothingElseThenAborts) {
  // The message is written as given (prefix included), one line feed added,
  // and only the view's bytes: "panic" stands in a longer buffer.
  const std::string buffer = "panic: unrecognized pin type and more";
  const std::string_view message(buffer.data(), buffer.find(" and"));
  EXPECT_EXIT(Abort(message), ::testing::KilledBySignal(SIGABRT),
              "^panic: unrecognized pin type\n$");
  EXPECT_EXIT(Abort(""), ::testing::KilledBySignal(SIGABRT), "^\n$");
}

}  // namespace
}  // namespace vune
