// Identifier binary form: Cast accepts exactly what the form allows (the
// 34-byte SHA2-256 shortcut, else varint version 0 or 1, varint codec and a
// valid multihash, a varint past 64 bits rejected) and never aborts; what it
// accepts has the binary and text forms the format gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cid/cid.h"
#include "fuzz/check.h"
#include "fuzz/cid_common.h"
#include "multihash/multihash.h"

using vune::fuzz::Hex;
namespace cid = vune::cid;

namespace {

// An unsigned varint at the front of *in: nullopt when it overflows 64 bits;
// input ending inside it reads as 0 and takes nothing.
std::optional<uint64_t> ReadUvarint(std::string_view* in) {
  size_t last = 0;
  while (last < in->size() && (static_cast<unsigned char>((*in)[last]) & 0x80) != 0) ++last;
  if (last == in->size()) return 0;
  if (last >= 10 || (last == 9 && static_cast<unsigned char>((*in)[last]) > 1)) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i <= last; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>((*in)[i]) & 0x7f) << (7 * i);
  }
  in->remove_prefix(last + 1);
  return v;
}

struct Expected {
  bool ok = false;
  uint64_t version = 0, codec = 0;
  std::string mh;
};

Expected Reference(std::string_view in) {
  Expected e;
  if (vune::fuzz::IsV0Sha256(in)) return {true, 0, cid::ProtobufNodeCodec, std::string(in)};
  auto version = ReadUvarint(&in);
  if (!version || (*version != 0 && *version != 1)) return e;
  auto codec = ReadUvarint(&in);
  if (!codec) return e;
  if (!vune::multihash::Cast(in).ok()) return e;
  return {true, *version, *codec, std::string(in)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cid::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);
  auto got = cid::Cast(in);
  Expected want = Reference(in);
  FUZZ_CHECK_MSG(got.ok() == want.ok, Hex(in) + (got.ok() ? "" : ": " + got.error().message()));
  if (!got.ok()) return 0;
  FUZZ_CHECK(got->version() == want.version);
  FUZZ_CHECK(got->codec() == want.codec);
  FUZZ_CHECK(got->hash().bytes() == want.mh);
  vune::fuzz::CheckParsedCid(*got);
  return 0;
}
