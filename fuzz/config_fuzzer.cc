// The configuration reader: Unmarshal of any input into a Config and into a
// plain map never aborts; what it reads is written by Marshal and read back
// to an equal record or map, and a second write gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "repo/config/config.h"

namespace config = vune::config;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);

  config::Config cfg;
  if (!config::Unmarshal(in, &cfg)) {
    auto text = config::Marshal(cfg);
    FUZZ_CHECK_MSG(text.ok(), text.error().message());
    config::Config back;
    vune::Error err = config::Unmarshal(*text, &back);
    FUZZ_CHECK_MSG(!err, *text + "\n" + err.message());
    FUZZ_CHECK_MSG(back == cfg, *text);
    auto again = config::Marshal(back);
    FUZZ_CHECK(again.ok() && *again == *text);
  }

  config::Map map;
  if (!config::Unmarshal(in, &map)) {
    config::Value value(map);
    auto text = config::Marshal(value);
    FUZZ_CHECK_MSG(text.ok(), text.error().message());
    config::Map back;
    vune::Error err = config::Unmarshal(*text, &back);
    FUZZ_CHECK_MSG(!err, *text + "\n" + err.message());
    FUZZ_CHECK_MSG(config::Value(back) == value, *text);
    auto again = config::Marshal(config::Value(back));
    FUZZ_CHECK(again.ok() && *again == *text);
  }
  return 0;
}
