// Identifier text form: Decode reads a 46-character "Qm" text as the base58
// of a version-0 multihash (giving back the same text), any other text only
// with the "z" prefix, as Cast of the base58 rest; it never aborts, and what
// it accepts has the forms the format gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base58/base58.h"
#include "cid/cid.h"
#include "fuzz/check.h"
#include "fuzz/cid_common.h"
#include "multihash/multihash.h"

namespace cid = vune::cid;
namespace b58 = vune::base58;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cid::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);
  auto got = cid::Decode(in);
  if (in.size() == 46 && in.substr(0, 2) == "Qm") {
    auto mh = vune::multihash::FromB58String(in);
    FUZZ_CHECK(got.ok() == mh.ok());
    if (!got.ok()) return 0;
    FUZZ_CHECK(got->version() == 0 && got->codec() == cid::ProtobufNodeCodec);
    FUZZ_CHECK(got->hash() == *mh);
    FUZZ_CHECK_MSG(got->String() == in, got->String());
  } else if (in.empty() || in[0] != 'z') {
    FUZZ_CHECK(!got.ok());
    return 0;
  } else {
    auto cast = cid::Cast(b58::Decode(in.substr(1)));
    FUZZ_CHECK(got.ok() == cast.ok());
    if (!got.ok()) return 0;
    FUZZ_CHECK(*got == *cast);
  }
  vune::fuzz::CheckParsedCid(*got);
  return 0;
}
