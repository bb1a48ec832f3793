// The lock file reader: ParseOwner of any contents never aborts; it gives
// the id of every owner record the lock writes, and the OwnerPID of contents
// that are one JSON object holding that single member as a non-zero integer.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/check.h"
#include "repo/fsrepo/lock/lock.h"

namespace lock = vune::lock;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lock::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);
  int64_t pid = lock::ParseOwner(in);

  // Contents that are exactly one object {"OwnerPID": N} (any white space,
  // any escapes in the name) name N; anything after the object is ignored.
  int members = 0;  // of the outer object, duplicates included
  nlohmann::json::parser_callback_t count = [&members](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) ++members;
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(in.begin(), in.end(), count, /*allow_exceptions=*/false);
  if (!j.is_discarded() && j.is_object() && members == 1 && j.contains("OwnerPID")) {
    const nlohmann::json& v = j["OwnerPID"];
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      FUZZ_CHECK(pid == v.get<int64_t>());
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      FUZZ_CHECK(pid == v.get<int64_t>());
    } else if (!v.is_null()) {
      FUZZ_CHECK(pid == 0);
    }
    std::string tail(in);
    tail += "\n{garbage";
    FUZZ_CHECK(lock::ParseOwner(tail) == pid);
  }

  // The record this process would write names it.
  if (size >= 8) {
    int64_t id = 0;
    for (size_t i = 0; i < 8; ++i) id = static_cast<int64_t>(static_cast<uint64_t>(id) << 8 | data[i]);
    if (id != 0) FUZZ_CHECK(lock::ParseOwner(lock::OwnerRecord(id)) == id);
  }
  return 0;
}
