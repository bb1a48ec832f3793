#include "repo/fsrepo/config_text.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace vune::fsrepo {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!AllDigits(digits)) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether s is a decimal floating-point text: an optional sign, digits with
// an optional point (at least one digit), an optional exponent; or an
// optional sign and a word for infinity or NaN.
bool IsFloatText(std::string_view s) {
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  for (std::string_view word : {"inf", "infinity", "nan"}) {
    if (EqualsIgnoringCase(rest, word)) return true;
  }
  size_t i = 0, digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    return AllDigits(rest.substr(i));
  }
  return i == rest.size();
}

// A floating-point text whose value lies within the range of a 32-bit
// float, rounded to 32-bit precision. The words for infinity and NaN give
// those values.
std::optional<float> ParseFloat32(const std::string& s) {
  if (!IsFloatText(s)) return std::nullopt;
  // Read in the C locale, whatever the process's locale is.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  float f = ::strtof_l(s.c_str(), &end, c_locale);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Above the largest finite float: out of range. A value too small for a
  // float rounds towards zero and is kept.
  if (std::isinf(f) && errno == ERANGE) return std::nullopt;
  return f;
}

}  // namespace

bool FitsOldType(const config::Value& old, const config::Value& next) {
  using Kind = config::Value::Kind;
  switch (old.kind()) {
    case Kind::kBool:
    case Kind::kString:
    case Kind::kInt:
      return next.kind() == old.kind();
    default:
      return true;
  }
}

config::Value ConvertNewText(const std::string& s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  if (std::optional<int64_t> i = ParseInt64(s)) return *i;
  if (std::optional<float> f = ParseFloat32(s)) return static_cast<double>(*f);
  return s;
}

}  // namespace vune::fsrepo
