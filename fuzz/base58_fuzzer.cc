// Base58 both ways. Any bytes encode to a text of the alphabet alone that
// decodes back to them; a text holding a byte outside the alphabet decodes
// to nothing; any text of the alphabet is the encoding of what it decodes to
// (leading "1"s are the leading zero bytes), so it survives decode, encode.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base58/base58.h"
#include "fuzz/check.h"

using vune::fuzz::Hex;
namespace b58 = vune::base58;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  b58::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);

  // The input as bytes.
  std::string text = b58::Encode(in);
  FUZZ_CHECK(text.find_first_not_of(b58::BTCAlphabet) == std::string::npos);
  size_t zeros = in.find_first_not_of('\0');
  if (zeros == std::string_view::npos) zeros = in.size();
  size_t ones = text.find_first_not_of('1');
  if (ones == std::string::npos) ones = text.size();
  FUZZ_CHECK_MSG(ones == zeros, Hex(in) + " -> " + text);
  FUZZ_CHECK_MSG(b58::Decode(text) == in, Hex(in) + " -> " + text);
  FUZZ_CHECK(b58::EncodeAlphabet(in, b58::BTCAlphabet) == text);

  // The input as text.
  std::string bytes = b58::Decode(in);
  FUZZ_CHECK(b58::DecodeAlphabet(in, b58::BTCAlphabet) == bytes);
  bool in_alphabet = in.find_first_not_of(b58::BTCAlphabet) == std::string_view::npos;
  if (!in_alphabet) {
    FUZZ_CHECK_MSG(bytes.empty(), Hex(in));
  } else {
    FUZZ_CHECK_MSG(b58::Encode(bytes) == in, std::string(in) + " -> " + Hex(bytes));
  }
  return 0;
}
