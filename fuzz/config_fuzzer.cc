// The configuration reader: Unmarshal of any input into a Config and into a
// plain map never aborts; what it reads is written by Marshal and read back
// to an equal record or map, and a second write gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "repo/config/config.h"

namespace config = vune::config;

namespace {

// T is config::Config or config::Map (written as a map value).
template <typename T>
void CheckRoundTrip(std::string_view in) {
  T read;
  if (config::Unmarshal(in, &read)) return;
  auto text = config::Marshal(read);
  FUZZ_CHECK_MSG(text.ok(), text.error().message());
  T back;
  vune::Error err = config::Unmarshal(*text, &back);
  FUZZ_CHECK_MSG(!err, *text + "\n" + err.message());
  FUZZ_CHECK_MSG(back == read, *text);
  auto again = config::Marshal(back);
  FUZZ_CHECK(again.ok() && *again == *text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);
  CheckRoundTrip<config::Config>(in);
  CheckRoundTrip<config::Map>(in);
  return 0;
}
