/*
 * Turns a byte string into double-quoted text, deciding character by character whether to copy or
 * escape. AppendQuoted walks the input and appends to the caller's string, and Quote runs it on a
 * fresh one. The style selects the test for kept characters and, separately, how DEL is spelled.
 */
#include "base/quote.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "base/utf8.h"

namespace vune {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first and zero-padded: 0x85 with 4 digits gives
// 0085. Higher bits would be dropped, so callers pick a width that holds v.
void AppendHex(std::string* out, const char* prefix, uint32_t v, int digits) {
  out->append(prefix);
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHex[(v >> (4 * i)) & 0xf]);
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsGraphic(char32_t r) {
  // Every ASCII character from '!' to '~' is a letter, a digit, punctuation
  // or a symbol; the table is needed only beyond ASCII.
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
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
    // U+00A0 is a space separator and ends here, while the ASCII blank was accepted above. Which
    // code points count as unassigned depends on the Unicode data of the ICU library in use.
    default:
      return false;
  }
}

// The characters QuoteStyle::kMessage escapes beyond ASCII are few enough to
// name one by one.
bool IsKeptInMessages(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  // ASCII has already returned, so the first comparison covers just U+0080 to U+009F.
  return !(r <= 0x9f || r == 0xa0 || r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff);
}

bool Keeps(QuoteStyle style, char32_t r) {
  return style == QuoteStyle::kMessage ? IsKeptInMessages(r) : IsGraphic(r);
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s, QuoteStyle style) {
  out->push_back('"');
  while (!s.empty()) {
    char32_t r = 0;
    const size_t n = utf8::DecodeRune(s, &r);
    // One byte is consumed, not the whole bad sequence, so decoding resumes at the next byte and a
    // valid character right after it is still found.
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, n);
    s.remove_prefix(n);
    // Tested before Keeps, which accepts both characters and would let them through without a
    // backslash.
    if (r == U'"' || r == U'\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
      continue;
    }
    if (Keeps(style, r)) {
      out->append(bytes);
      continue;
    }
    // Each `continue` moves on to the next input character; only the default case reaches the
    // numeric escapes below.
    switch (r) {
      case U'\a':
        out->append("\\a");
        continue;
      case U'\b':
        out->append("\\b");
        continue;
      case U'\f':
        out->append("\\f");
        continue;
      case U'\n':
        out->append("\\n");
        continue;
      case U'\r':
        out->append("\\r");
        continue;
      case U'\t':
        out->append("\\t");
        continue;
      case U'\v':
        out->append("\\v");
        continue;
      default:
        break;
    }
    if (r < 0x20 || (r == 0x7f && style != QuoteStyle::kReport)) {
      AppendHex(out, "\\x", r, 2);
    } else if (r <= 0xffff) {
      AppendHex(out, "\\u", r, 4);
    } else {
      AppendHex(out, "\\U", r, 8);
    }
  }
  out->push_back('"');
}

std::string Quote(std::string_view s, QuoteStyle style) {
  std::string out;
  AppendQuoted(&out, s, style);
  return out;
}

}  // namespace vune
