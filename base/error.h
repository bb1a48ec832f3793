// Error values.
//
// An Error is either "no error" (the default value, false in a boolean test)
// or a shared, immutable message. Errors are compared by identity: two Error
// values are equal only when they are copies of the same error object, so a
// package defines each of its sentinel errors once (an accessor returning a
// reference to a value made at start-up) and callers compare with it using ==.
// Every other error is made on the spot with Error::New or Error::Format and is
// only ever passed on or printed.
//
// An error may carry a typed payload (a subclass of ErrorRep), reachable with
// As<T>(); system-call errors carry their errno (SysErrno()).
//
// Errors are immutable and may be copied and compared from any thread.
#ifndef VUNE_BASE_ERROR_H_
#define VUNE_BASE_ERROR_H_

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

namespace vune {

// The shared representation of one error. Subclass it to carry data.
class ErrorRep {
 public:
  explicit ErrorRep(std::string message) : message_(std::move(message)) {}
  virtual ~ErrorRep() = default;
  const std::string& message() const { return message_; }

 private:
  const std::string message_;
};

class Error {
 public:
  // No error.
  Error() = default;

  // A new error with the given text; never equal to any other error.
  static Error New(std::string message);
  // A new error with printf-style formatted text.
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // A new error around a caller-made representation (for typed payloads).
  static Error FromRep(std::shared_ptr<const ErrorRep> rep) { return Error(std::move(rep)); }
  // A system-call error: text "<op> <path>: <reason>" (or "<op>: <reason>" when
  // path is empty), reason being the system's text for errnum with its first
  // letter in lower case. SysErrno() gives errnum back.
  static Error Sys(std::string_view op, std::string_view path, int errnum);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& message() const;

  // The errno of an error made by Sys, else 0.
  int SysErrno() const;

  // The payload as T when the error was made from a T, else nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(rep_.get());
  }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const ErrorRep> rep_;
};

// Payload of Error::Sys.
class SysErrorRep : public ErrorRep {
 public:
  SysErrorRep(std::string message, int errnum) : ErrorRep(std::move(message)), errnum_(errnum) {}
  int errnum() const { return errnum_; }

 private:
  int errnum_;
};

// printf into a std::string.
std::string StringPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string StringVPrintf(const char* fmt, va_list ap);

// The system's text for errnum with its first letter in lower case
// ("no such file or directory").
std::string SysErrorText(int errnum);

}  // namespace vune

#endif  // VUNE_BASE_ERROR_H_
