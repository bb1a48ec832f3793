// Block keys: the key of any binary form is "/" and its unpadded base32, and
// decodes back to it; the decoder reads any key text by the base32 rules
// (CR and LF dropped, the first character outside the alphabet an error at
// its position, last groups of 1, 3 or 6 characters giving nothing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "blocks/ds-help/dshelp.h"
#include "datastore/key.h"
#include "fuzz/check.h"

using vune::fuzz::Hex;
namespace ds = vune::datastore;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string Encode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

// The decode of text, or the position of its first character outside the
// alphabet (after CR and LF are dropped).
struct Decoded {
  bool ok = true;
  size_t bad = 0;
  std::string bytes;
};

Decoded Decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  Decoded d;
  for (size_t i = 0; i < clean.size(); ++i) {
    if (kAlphabet.find(clean[i]) == std::string_view::npos) return {false, i, {}};
  }
  for (size_t g = 0; g < clean.size(); g += 8) {
    size_t n = std::min<size_t>(8, clean.size() - g);
    // Characters to bytes: 8 -> 5, 7 -> 4, 5 -> 3, 4 -> 2, 2 -> 1; 1, 3, 6 -> none.
    static constexpr size_t kBytes[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    uint64_t acc = 0;
    for (size_t i = 0; i < 8; ++i) {
      uint64_t v = i < n ? kAlphabet.find(clean[g + i]) : 0;
      acc = (acc << 5) | v;
    }
    for (size_t b = 0; b < kBytes[n]; ++b) d.bytes.push_back(static_cast<char>(acc >> (32 - 8 * b)));
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vune::dshelp::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);

  // The input as an identifier's binary form.
  ds::Key key = vune::dshelp::NewKeyFromBinary(in);
  FUZZ_CHECK_MSG(key.String() == "/" + Encode(in), Hex(in) + " -> " + key.String());
  auto back = vune::dshelp::BinaryFromDsKey(key);
  FUZZ_CHECK_MSG(back.ok() && *back == in, Hex(in));

  // The input as a listed key's text.
  ds::Key listed = ds::NewKey(in);
  auto got = vune::dshelp::BinaryFromDsKey(listed);
  Decoded want = Decode(std::string_view(listed.String()).substr(1));
  FUZZ_CHECK_MSG(got.ok() == want.ok, listed.String());
  if (!got.ok()) {
    FUZZ_CHECK_MSG(got.error().message() ==
                       "illegal base32 data at input byte " + std::to_string(want.bad),
                   got.error().message());
    return 0;
  }
  FUZZ_CHECK_MSG(*got == want.bytes, listed.String() + " -> " + Hex(*got));
  return 0;
}
