// Multihash validation: Cast decides exactly as the byte format says (length
// 3 to 129, length byte = length - 2, application code or a table code, in
// that order of checks), hands back the input bytes unchanged, and its base58
// text parses back to the same multihash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base58/base58.h"
#include "fuzz/check.h"
#include "multihash/multihash.h"

using vune::fuzz::Hex;
namespace mh = vune::multihash;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mh::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);
  auto got = mh::Cast(in);
  // The checks in their order; the first that fails decides.
  if (in.size() < 3) {
    FUZZ_CHECK(!got.ok() && got.error() == mh::ErrTooShort());
  } else if (in.size() > 129) {
    FUZZ_CHECK(!got.ok() && got.error() == mh::ErrTooLong());
  } else if (static_cast<unsigned char>(in[1]) != in.size() - 2) {
    FUZZ_CHECK(!got.ok());
    const auto* inconsistent = got.error().As<mh::ErrInconsistentLen>();
    FUZZ_CHECK(inconsistent != nullptr);
    FUZZ_CHECK(inconsistent->dm.Code == static_cast<unsigned char>(in[0]));
    FUZZ_CHECK(inconsistent->dm.Length == static_cast<unsigned char>(in[1]));
    FUZZ_CHECK(inconsistent->dm.Digest == in.substr(2));
  } else {
    int64_t code = static_cast<unsigned char>(in[0]);
    bool valid = code <= 0x0f || mh::Codes().count(code) != 0;
    if (!valid) {
      FUZZ_CHECK(!got.ok() && got.error() == mh::ErrUnknownCode());
    } else {
      FUZZ_CHECK_MSG(got.ok(), Hex(in));
    }
  }
  if (!got.ok()) return 0;

  const mh::Multihash& m = *got;
  FUZZ_CHECK(m.bytes() == in);
  FUZZ_CHECK(m.HexString() == Hex(in));
  std::string text = m.B58String();
  FUZZ_CHECK(text == vune::base58::Encode(in));
  auto back = mh::FromB58String(text);
  FUZZ_CHECK_MSG(back.ok() && *back == m, text);
  // The rvalue overload takes the buffer over and decides the same.
  auto moved = mh::Cast(std::string(in));
  FUZZ_CHECK(moved.ok() && *moved == m);
  return 0;
}
