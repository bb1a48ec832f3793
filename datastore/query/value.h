// A value stored in a datastore.
//
// The datastore interfaces carry values without looking at them. In this
// system every stored value is a byte string; a Value may also be absent (a
// keys-only listing) or "something else", an opaque value that the stores
// refuse with ErrInvalidType (only tests make one).
//
// Values are moved along the read path, never copied: take the bytes with
// TakeBytes() or std::move(value).bytes().
//
// A Value is a plain value type: not safe for concurrent mutation, safe to
// read from several threads at once.
#ifndef VUNE_DATASTORE_QUERY_VALUE_H_
#define VUNE_DATASTORE_QUERY_VALUE_H_

#include <string>
#include <utility>
#include <variant>

namespace vune::query {

class Value {
 public:
  // An absent value.
  Value() = default;
  // A byte string.
  Value(std::string bytes) : v_(std::move(bytes)) {}  // NOLINT: implicit by design

  // A value that is neither absent nor a byte string; description is only
  // for diagnostics.
  static Value Other(std::string description) {
    Value v;
    v.v_ = OtherValue{std::move(description)};
    return v;
  }

  bool absent() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bytes() const { return std::holds_alternative<std::string>(v_); }
  bool is_other() const { return std::holds_alternative<OtherValue>(v_); }

  // The byte string; only valid when is_bytes().
  const std::string& bytes() const& { return std::get<std::string>(v_); }
  std::string&& bytes() && { return std::get<std::string>(std::move(v_)); }
  // Moves the byte string out (the value keeps an empty string); only valid
  // when is_bytes().
  std::string TakeBytes() { return std::move(std::get<std::string>(v_)); }

  // Same kind and, for byte strings, same bytes.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  struct OtherValue {
    std::string description;
    friend bool operator==(const OtherValue& a, const OtherValue& b) {
      return a.description == b.description;
    }
  };
  std::variant<std::monostate, std::string, OtherValue> v_;
};

}  // namespace vune::query

#endif  // VUNE_DATASTORE_QUERY_VALUE_H_
