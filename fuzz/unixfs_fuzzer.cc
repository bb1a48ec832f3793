// File-system node data: FSNodeFromBytes never aborts, makes its node from
// the decoded message (subtotal = filesize - length of Data, wrapping), and
// decodes as the Protocol Buffers runtime does with the code generated from
// the schema, apart from the rules of its own: a known field with a wrong
// wire type fails, a Type without a name is kept, and an unknown group is
// skipped up to the next end-group key whatever its number (the runtime
// also checks that number, refuses field 0 inside and limits the nesting),
// while a key of 2^32 or more, which the runtime refuses, is one more
// unknown field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "fuzz/wire.h"
#include "unixfs/pb/unixfs.pb.h"
#include "unixfs/unixfs.h"

using vune::fuzz::Hex;
using vune::fuzz::ReadVarint;
using vune::fuzz::SkipGroup;
using vune::fuzz::SkipValue;

namespace {

// The decoder reads varints of at most ten bytes.
constexpr size_t kMaxVarint = 10;

// What the input holds beyond the reach of the comparison.
struct Scan {
  bool complete = false;     // every field was walked to the end
  bool wrong_wire = false;   // a field numbered 1 to 4 with a wire type not its own
  bool unnamed_type = false; // a Type value without a name
  bool wide_key = false;     // a key of 2^32 or more, which the runtime refuses
  bool group = false;        // an unknown group
};

Scan ScanFields(std::string_view in) {
  Scan s;
  size_t pos = 0;
  while (pos < in.size()) {
    auto key = ReadVarint(in, &pos, kMaxVarint);
    if (!key) return s;
    if (*key >> 32) s.wide_key = true;
    uint64_t field = *key >> 3;
    int wire = static_cast<int>(*key & 7);
    if (field >= 1 && field <= 4) {
      bool own = field == 2 ? wire == 2 : (wire == 0 || (field == 4 && wire == 2));
      if (!own) {
        s.wrong_wire = true;
        return s;
      }
      if (field == 1) {
        size_t at = pos;
        auto v = ReadVarint(in, &at, kMaxVarint);
        if (!v) return s;
        auto t = static_cast<int32_t>(static_cast<uint32_t>(*v));
        if (t < 0 || t > 4) s.unnamed_type = true;
      }
    }
    if (wire == 3) {
      s.group = true;
      // A group at any depth, up to the end-group key that closes it.
      auto note_wide = [&s](uint64_t inner, bool) {
        if (inner >> 32) s.wide_key = true;
        return true;
      };
      if (!SkipGroup(in, kMaxVarint, &pos, note_wide)) return s;
    } else if (!SkipValue(in, wire, kMaxVarint, &pos)) {
      return s;
    }
  }
  s.complete = true;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vune::unixfs::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);
  auto got = vune::unixfs::FSNodeFromBytes(in);
  vune::unixfs::pb::Data msg;
  vune::Error err = msg.Unmarshal(in);
  FUZZ_CHECK(got.ok() == !err);
  if (got.ok()) {
    FUZZ_CHECK(msg.Type.has_value());
    FUZZ_CHECK(got->Type == *msg.Type);
    FUZZ_CHECK(got->Data == msg.Data);
    FUZZ_CHECK(got->blocksizes == msg.Blocksizes);
    FUZZ_CHECK(got->subtotal == msg.Filesize.value_or(0) - msg.Data.size());
    (void)msg.String();
  } else {
    FUZZ_CHECK(got.error().message() == err.message());
  }

  Scan scan = ScanFields(in);
  if (!scan.complete || scan.wrong_wire) return 0;
  ::unixfs::pb::Data ref;
  // Partial: a missing Type is told by IsInitialized, without a log line.
  bool ref_ok = ref.ParsePartialFromArray(in.data(), static_cast<int>(in.size())) &&
                ref.IsInitialized();
  if (ref_ok) {
    FUZZ_CHECK_MSG(got.ok(), Hex(in) + ": " + got.error().message());
    if (*msg.Type >= 0 && *msg.Type <= 4) FUZZ_CHECK(static_cast<int>(*msg.Type) == ref.type());
    FUZZ_CHECK(msg.Data == ref.data());
    FUZZ_CHECK(msg.Filesize.has_value() == ref.has_filesize());
    FUZZ_CHECK(msg.Filesize.value_or(0) == ref.filesize());
    FUZZ_CHECK(msg.Blocksizes.size() == static_cast<size_t>(ref.blocksizes_size()));
    for (size_t i = 0; i < msg.Blocksizes.size(); ++i) {
      FUZZ_CHECK(msg.Blocksizes[i] == ref.blocksizes(static_cast<int>(i)));
    }
  } else if (!scan.unnamed_type && !scan.wide_key && !scan.group) {
    FUZZ_CHECK_MSG(!got.ok(), Hex(in));
  }
  return 0;
}
