// Internal to the log package: what the text of a line is made from. The
// location of the statement that logs, and the join of the values of the
// plain forms. Included by "log/log.h"; not for use elsewhere.
#ifndef VUNE_LOG_INTERNAL_FORMAT_H_
#define VUNE_LOG_INTERNAL_FORMAT_H_

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace vune::log {

// Where in the source a log line is written: the file as the compiler was
// given it and the line. current() takes both from the compiler's builtins at
// the call site, as std::source_location::current() does; the standard type
// is not there with every compiler and standard library this project builds
// with (clang 14 with GCC 12's library lacks it). The VLOG_* macros pass
// __FILE__ and __LINE__ explicitly.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

namespace internal {

// Text values for the join rule: strings, string_views and C strings.
template <class T>
concept TextValue =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v < std::decay_t<T>,
const char* > || std::is_same_v<std::decay_t<T>, char*>;

template <class T>
concept StringerValue = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

// Appends the text form of one value. A kind with no text form (a character,
// which would print as a number, or a type without String()) does not
// compile.
template <class T>
void AppendValue(std::string* out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    out->append(std::string_view(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    out->append(v != nullptr ? v : "(null)");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out->append(std::string_view(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    out->append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, signed char> ||
                       std::is_same_v<D, unsigned char> || std::is_same_v<D, char8_t> ||
                       std::is_same_v<D, char16_t> || std::is_same_v<D, char32_t> ||
                       std::is_same_v<D, wchar_t>) {
    static_assert(!sizeof(T*), "log a character as a string, or cast it to an integer");
  } else if constexpr (std::is_integral_v<D>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v) {
      out->append(v.message());
    } else {
      out->append("<nil>");
    }
  } else if constexpr (StringerValue<T>) {
    out->append(std::string_view(v.String()));
  } else {
    static_assert(!sizeof(T*), "unsupported type for a plain log form");
  }
}

// Joins the values as the plain forms do (see "log/log.h"): each in its text
// form, one space between two neighbours only when neither is text.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  [[maybe_unused]] bool first = true;
  [[maybe_unused]] bool prev_text = false;
  (
      [&](const auto& v) {
        constexpr bool text = TextValue<std::remove_cvref_t<decltype(v)>>;
        if (!first && !prev_text && !text) out.push_back(' ');
        AppendValue(&out, v);
        first = false;
        prev_text = text;
      }(args),
      ...);
  return out;
}

}  // namespace internal
}  // namespace vune::log

#endif  // VUNE_LOG_INTERNAL_FORMAT_H_
