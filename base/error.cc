/*
 * Builds error values and the text they carry. Format and Sys compose their message first and then
 * wrap it in a shared representation; the accessors read through that pointer and fall back to an
 * empty text or 0 when there is none.
 */
#include "base/error.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vune {

namespace {
// message() returns a reference, so the no-error case needs a string that outlives its callers. It
// is leaked and so stays valid during process exit.
const std::string& EmptyString() {
  static const std::string* s = new std::string();
  return *s;
}
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const ErrorRep>(std::move(message)));
}

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = StringVPrintf(fmt, ap);
  va_end(ap);
  return New(std::move(s));
}

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += SysErrorText(errnum);
  return Error(std::make_shared<const SysErrorRep>(std::move(msg), errnum));
}

const std::string& Error::message() const { return rep_ ? rep_->message() : EmptyString(); }

int Error::SysErrno() const {
  const auto* s = As<SysErrorRep>();
  return s ? s->errnum() : 0;
}

std::string StringVPrintf(const char* fmt, va_list ap) {
  char buf[256];
  // The first pass consumes a copy, because ap is still needed for the second.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap2);
  va_end(ap2);
  if (n < 0) return std::string();
  // n leaves out the terminating NUL: 255 characters fit buf, 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string s(n, '\0');
  std::vsnprintf(s.data(), n + 1, fmt, ap);
  return s;
}

std::string StringPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = StringVPrintf(fmt, ap);
  va_end(ap);
  return s;
}

std::string SysErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text (maybe not into buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s(text);
  // Only a capital followed by a small letter is lowered, so a text that opens with an acronym
  // keeps it.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace vune
