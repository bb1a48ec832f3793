/*
 * Writes data as text behind a one-character prefix, and reads it back by looking at that prefix
 * first. Encode handles both known bases but Decode takes base58 alone, so hexadecimal output
 * cannot be decoded here.
 */
#include "multibase/multibase.h"

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "base58/base58.h"

namespace vune::multibase {

VUNE_DEFINE_ERROR(ErrUnsupportedEncoding, "selected encoding not supported")

Result<std::string> Encode(int base, std::string_view data) {
  switch (base) {
    case Base16: {
      static constexpr char kHex[] = "0123456789abcdef";
      // The fill character doubles as the prefix; the loop overwrites all the places after it.
      std::string s(1 + 2 * data.size(), 'f');
      for (size_t i = 0; i < data.size(); ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        s[1 + 2 * i] = kHex[b >> 4];
        s[2 + 2 * i] = kHex[b & 0x0f];
      }
      return s;
    }
    case Base58BTC: {
      std::string s = "z";
      s += base58::Encode(data);
      return s;
    }
    default:
      return ErrUnsupportedEncoding();
  }
}

Result<Decoded> Decode(std::string_view text) {
  // The empty test must come first, as text[0] needs a character.
  if (text.empty() || text[0] != 'z') return ErrUnsupportedEncoding();
  return Decoded{Base58BTC, base58::Decode(text.substr(1))};
}

void Init() {
  static InitOnce once;
  once.Run([] {
    base58::Init();
    ErrUnsupportedEncoding();
  });
}

}  // namespace vune::multibase
