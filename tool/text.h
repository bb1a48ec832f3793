// Text forms used in the tool's reports: the quoted form of a name and the
// time stamp of a progress line.
//
// Both append to a caller-owned buffer so that a report of many lines can
// build each line in one reused string. Everything here is a pure function
// of its arguments (the local time zone aside) and may be called from any
// thread.
#ifndef VUNE_TOOL_TEXT_H_
#define VUNE_TOOL_TEXT_H_

#include <time.h>

#include <string>
#include <string_view>

namespace vune::tool {

// Appends `s` between double quotes in the style of the reports
// (QuoteStyle::kReport, base/quote.h): a double quote or a backslash gets a
// backslash in front; printable characters (Unicode categories L, M, N, P, S
// and the plain blank U+0020) stand as they are; BEL, BS, FF, LF, CR, TAB and
// VT become \a \b \f \n \r \t \v; other characters below 0x20, and each byte
// that is not part of valid UTF-8, become \x and two lower-case hex digits;
// every other character (DEL and the other controls, formats, separators,
// unassigned and private-use code points) becomes \u and four lower-case hex
// digits, or \U and eight above U+FFFF.
void AppendQuoted(std::string* out, std::string_view s);

// Appends the local time of `ts` as "2006-01-02 15:04:05.123 -0700 MST": the
// date, the time of day on the 24-hour clock, a point and the nanoseconds
// with trailing zeros cut (left out entirely when the fraction is zero), the
// zone offset as a sign and four digits, and the zone's abbreviation.
void AppendLocalTime(std::string* out, const struct timespec& ts);

// The current local time in the form of AppendLocalTime (CLOCK_REALTIME).
std::string NowText();

}  // namespace vune::tool

#endif  // VUNE_TOOL_TEXT_H_
