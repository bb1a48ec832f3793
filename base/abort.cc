#include "base/abort.h"

#include <cstdio>
#include <cstdlib>

namespace vune {

void Abort(std::string_view message) {
  // Standard error is unbuffered: one formatted print is one write of the
  // whole line, so lines of threads that abort at once do not interleave.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vune
