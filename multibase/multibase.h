// Multibase: text that names its own encoding by its first character.
//
// Two encodings are known: 'f' (Base16, lower-case hexadecimal; encoded
// only) and 'z' (Base58BTC, base58 with the alphabet of package base58).
//
// Thread safety: pure functions; callable from any thread.
#ifndef VUNE_MULTIBASE_MULTIBASE_H_
#define VUNE_MULTIBASE_MULTIBASE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vune::multibase {

// Encodings, named by the character code of their prefix.
inline constexpr int Base16 = 0x66;     // 'f'
inline constexpr int Base58BTC = 0x7a;  // 'z'

// The prefix character followed by the encoded data. Any base other than
// Base16 and Base58BTC fails with ErrUnsupportedEncoding.
Result<std::string> Encode(int base, std::string_view data);

// The result of Decode.
struct Decoded {
  int base = -1;
  std::string data;
};

// Decodes text whose first character is 'z' (base Base58BTC; a rest that is
// not base58 gives empty data, without an error). Any other first character,
// and the empty text, fail with ErrUnsupportedEncoding (base -1, no data).
Result<Decoded> Decode(std::string_view text);

// "selected encoding not supported"
const Error& ErrUnsupportedEncoding();

// Makes the error value; runs once at start-up (idempotent).
void Init();

}  // namespace vune::multibase

#endif  // VUNE_MULTIBASE_MULTIBASE_H_
