// Result<T>: a value or an error.
//
// Fallible operations return Result<T> (or a plain Error when they give no
// value). A Result made from a value is ok(); one made from an Error holds no
// value. Accessing value() of a failed result is a programming error.
#ifndef VUNE_BASE_RESULT_H_
#define VUNE_BASE_RESULT_H_

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vune {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace vune

#endif  // VUNE_BASE_RESULT_H_
