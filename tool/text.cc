/*
 * Appends quoted names and local time stamps to the caller's string; NowText reads the real-time
 * clock and formats it through AppendLocalTime.
 */
#include "tool/text.h"

#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

namespace vune::tool {

void AppendQuoted(std::string* out, std::string_view s) {
  vune::AppendQuoted(out, s, QuoteStyle::kReport);
}

void AppendLocalTime(std::string* out, const struct timespec& ts) {
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out->append(buf, static_cast<size_t>(n));
  if (ts.tv_nsec != 0) {
    // A nonzero fraction has a digit other than 0 among its nine, so the trimming loop stops
    // before the point: 120 ns gives .000000120, cut to .00000012.
    n = std::snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(ts.tv_nsec));
    while (buf[n - 1] == '0') --n;
    out->append(buf, static_cast<size_t>(n));
  }
  long offset_min = tm.tm_gmtoff / 60;
  const char sign = offset_min < 0 ? '-' : '+';
  // The sign is chosen first because the division and remainder need a magnitude: -210 minutes
  // becomes -0330.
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
