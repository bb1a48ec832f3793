/*
 * Formats strings and times as text. AppendQuoted walks its input one sequence at a time:
 * DecodeRune finds the next character, IsPrintable decides whether its bytes are copied, and the
 * rest become escapes, with AppendHex writing the digits. NowText reads the clock and leaves the
 * layout to AppendLocalTime. The appending functions add to the caller's string and leave what it
 * already holds.
 */
#include "tool/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vune::tool {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of s. Returns its length and sets
// *rune, or returns 0 when the first byte does not start a valid sequence
// (bad lead byte, truncated or overlong sequence, surrogate, or a value above
// U+10FFFF); the caller then takes one byte alone.
size_t DecodeRune(std::string_view s, char32_t* rune) {
  // Reads s[0] unchecked, so s must not be empty; the loop in AppendQuoted sees to that.
  const uint8_t b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
  // 0xc0 and 0xc1 are left out because they could only start overlong forms.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;        // overlong below U+0800
    else if (b0 == 0xed) hi = 0x9f;   // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;        // overlong below U+10000
    else if (b0 == 0xf4) hi = 0x8f;   // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const uint8_t b1 = static_cast<uint8_t>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  // Strips the length marker from the lead byte; each later byte then adds six bits: c3 af gives 3
  // << 6 | 0x2f = U+00EF.
  char32_t r = (n == 2) ? (b0 & 0x1f) : (n == 3) ? (b0 & 0x0f) : (b0 & 0x07);
  r = (r << 6) | (b1 & 0x3f);
  for (size_t i = 2; i < n; ++i) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80 || b > 0xbf) return 0;
    r = (r << 6) | (b & 0x3f);
  }
  *rune = r;
  return n;
}

bool IsPrintable(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x7f) return r > 0x20;  // ASCII graphic characters are all P, S, L or N
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHex[(v >> (4 * i)) & 0xf]);
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  while (!s.empty()) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, &r);
    if (n == 0) {
      out->append("\\x");
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, n);
    s.remove_prefix(n);
    // Tested before IsPrintable, which accepts both and would let them through unescaped.
    if (r == U'"' || r == U'\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintable(r)) {
      out->append(bytes);
      continue;
    }
    // Each continue goes on with the while loop, past the hex forms below.
    switch (r) {
      case U'\a': out->append("\\a"); continue;
      case U'\b': out->append("\\b"); continue;
      case U'\f': out->append("\\f"); continue;
      case U'\n': out->append("\\n"); continue;
      case U'\r': out->append("\\r"); continue;
      case U'\t': out->append("\\t"); continue;
      case U'\v': out->append("\\v"); continue;
      default: break;
    }
    if (r < 0x20) {
      out->append("\\x");
      AppendHex(out, r, 2);
    } else if (r <= 0xffff) {
      out->append("\\u");
      AppendHex(out, r, 4);
    } else {
      out->append("\\U");
      AppendHex(out, r, 8);
    }
  }
  out->push_back('"');
}

void AppendLocalTime(std::string* out, const struct timespec& ts) {
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out->append(buf, static_cast<size_t>(n));
  // Trailing zeros go: 120000000 ns becomes .12. The loop stops before the point, since a non-zero
  // count has a non-zero digit.
  if (ts.tv_nsec != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(ts.tv_nsec));
    while (buf[n - 1] == '0') --n;
    out->append(buf, static_cast<size_t>(n));
  }
  // The sign is kept before labs drops it: -12600 s is -210 min, written as -0330.
  long offset_min = tm.tm_gmtoff / 60;
  const char sign = offset_min < 0 ? '-' : '+';
  offset_min = std::labs(offset_min);
  n = std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", sign, offset_min / 60, offset_min % 60);
  out->append(buf, static_cast<size_t>(n));
  if (tm.tm_zone != nullptr) out->append(tm.tm_zone);
}

std::string NowText() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string out;
  AppendLocalTime(&out, ts);
  return out;
}

}  // namespace vune::tool
