// The plain JSON value model of the configuration file, as dotted-key
// access sees it: the content of the file read into a map rather than into
// the Config record.
//
// Thread safety: Value is a plain value (no internal locking); distinct
// values may be used from different threads.
#ifndef VUNE_REPO_CONFIG_VALUE_H_
#define VUNE_REPO_CONFIG_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vune::config {

// A plain JSON value as dotted-key access sees it: null, boolean, 64-bit
// integer, 64-bit float, text, list or map from text to value. Values read
// from JSON never hold an integer (every number is a float); integers come
// only from callers. Copies are deep.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap };
  using List = std::vector<Value>;
  // Ordered by the byte order of the names, which is the written order.
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;                                          // null
  Value(std::nullptr_t) {}                                    // NOLINT: implicit by design
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}             // NOLINT
  Value(int i) : kind_(Kind::kInt), int_(i) {}                // NOLINT
  Value(int64_t i) : kind_(Kind::kInt), int_(i) {}            // NOLINT
  Value(double d) : kind_(Kind::kFloat), float_(d) {}         // NOLINT
  Value(const char* s) : kind_(Kind::kString), string_(s) {}  // NOLINT
  Value(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}  // NOLINT
  Value(List l) : kind_(Kind::kList), list_(std::move(l)) {}             // NOLINT
  Value(Map m);                                                          // NOLINT

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_map() const { return kind_ == Kind::kMap; }

  // Accessors; calling one that does not match kind() is a programming error
  // (asserted in debug builds).
  bool as_bool() const;
  int64_t as_int() const;
  double as_float() const;
  const std::string& as_string() const;
  const List& as_list() const;
  List& as_list();
  const Map& as_map() const;
  Map& as_map();

  // The name of the value's type as messages show it: "null", "bool",
  // "int64", "float64", "string", "list", "map".
  const char* TypeName() const;

  // Deep equality (an integer never equals a float).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  List list_;
  std::unique_ptr<Map> map_;
};

using Map = Value::Map;

}  // namespace vune::config

#endif  // VUNE_REPO_CONFIG_VALUE_H_
