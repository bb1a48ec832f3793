// Double-quoted text for messages and reports: how an error names a path or
// a value, or a report shows a name, so that every byte of it can be seen.
//
// Every style writes the text between double quotes and escapes it the same
// way; they differ only in which characters stand as they are and in how DEL
// is written (see QuoteStyle):
//   - a double quote or a backslash gets a backslash in front;
//   - each byte that does not begin a valid UTF-8 sequence (base/utf8.h)
//     becomes \x and two lower-case hex digits;
//   - a character the style keeps stands as it is (its UTF-8 bytes);
//   - BEL, BS, FF, LF, CR, TAB and VT become \a \b \f \n \r \t \v;
//   - other characters below U+0020 become \x and two hex digits, and so does
//     DEL (U+007F) except in QuoteStyle::kReport, which writes \u007f;
//   - every other character becomes \u and four lower-case hex digits, or \U
//     and eight above U+FFFF.
//
// Pure; may be called from any thread.
#ifndef VUNE_BASE_QUOTE_H_
#define VUNE_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace vune {

// Which characters a quoted form keeps as they are.
enum class QuoteStyle {
  // Messages that name a path or a value (lock files, repository versions):
  // every character is kept except the controls (U+0000..U+001F, DEL and
  // U+0080..U+009F), U+00A0, U+00AD, U+2028, U+2029 and U+FEFF. Uses no
  // character tables, so characters above U+FFFF are always kept.
  kMessage,
  // The characters Unicode counts as graphic: general categories L, M, N, P
  // and S, and the plain blank U+0020. Separators, formats, controls,
  // private-use and unassigned code points are escaped. The form of the
  // file-system node's error messages.
  kGraphic,
  // As kGraphic, except that DEL is written \u007f: the tool's reports.
  kReport,
};

// Appends the quoted form of `s` in the given style to *out.
void AppendQuoted(std::string* out, std::string_view s, QuoteStyle style);

// The quoted form of `s` in the given style.
std::string Quote(std::string_view s, QuoteStyle style = QuoteStyle::kMessage);

}  // namespace vune

#endif  // VUNE_BASE_QUOTE_H_
