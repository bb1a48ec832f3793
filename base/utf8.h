// Decoding of UTF-8 text, one character at a time: the one decoder that every
// writer of escaped or quoted text uses, so that they all agree on which
// bytes are valid.
//
// Only well-formed sequences decode: a lead byte C2..F4 followed by the right
// number of continuation bytes 80..BF, never an overlong form (C0, C1, E0
// 80..9F, F0 80..8F), a surrogate U+D800..U+DFFF (ED A0..BF) or a value above
// U+10FFFF (F4 90..BF, F5..FF). A caller that meets a byte that does not
// begin such a sequence decides what to do with that one byte and goes on
// with the next byte.
//
// Pure and header-only; may be called from any thread.
#ifndef VUNE_BASE_UTF8_H_
#define VUNE_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vune::utf8 {

// Decodes the sequence at the front of `s`. Returns its length in bytes (1 to
// 4) and sets *rune to its code point; returns 0 and leaves *rune unchanged
// when `s` is empty or does not begin with a well-formed sequence (a
// truncated one included).
inline size_t DecodeRune(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  uint8_t lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0)
      lo = 0xa0;  // overlong below U+0800
    else if (b0 == 0xed)
      hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0)
      lo = 0x90;  // overlong below U+10000
    else if (b0 == 0xf4)
      hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<uint8_t>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  char32_t r = b0 & (0x7f >> n);
  r = (r << 6) | (b1 & 0x3f);
  for (size_t i = 2; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80 || b > 0xbf) return 0;
    r = (r << 6) | (b & 0x3f);
  }
  *rune = r;
  return n;
}

}  // namespace vune::utf8

#endif  // VUNE_BASE_UTF8_H_
