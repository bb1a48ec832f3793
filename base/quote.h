// Double-quoted text for messages: how an error names a path or a value so
// that every byte of it can be seen.
//
// Pure; may be called from any thread.
#ifndef VUNE_BASE_QUOTE_H_
#define VUNE_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace vune {

// s in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// other control bytes and invalid UTF-8 bytes as \xNN, non-printing code
// points (C1 controls, U+00A0, U+00AD, U+2028, U+2029, U+FEFF) as \uXXXX;
// other UTF-8 text is kept.
std::string Quote(std::string_view s);

}  // namespace vune

#endif  // VUNE_BASE_QUOTE_H_
