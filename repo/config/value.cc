#include "repo/config/value.h"

#include <cassert>

namespace vune::config {

Value::Value(Map m) : kind_(Kind::kMap), map_(std::make_unique<Map>(std::move(m))) {}

Value::Value(const Value& other)
    : kind_(other.kind_),
      bool_(other.bool_),
      int_(other.int_),
      float_(other.float_),
      string_(other.string_),
      list_(other.list_),
      map_(other.map_ ? std::make_unique<Map>(*other.map_) : nullptr) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() = default;

bool Value::as_bool() const {
  assert(kind_ == Kind::kBool);
  return bool_;
}
int64_t Value::as_int() const {
  assert(kind_ == Kind::kInt);
  return int_;
}
double Value::as_float() const {
  assert(kind_ == Kind::kFloat);
  return float_;
}
const std::string& Value::as_string() const {
  assert(kind_ == Kind::kString);
  return string_;
}
const Value::List& Value::as_list() const {
  assert(kind_ == Kind::kList);
  return list_;
}
Value::List& Value::as_list() {
  assert(kind_ == Kind::kList);
  return list_;
}
const Value::Map& Value::as_map() const {
  assert(kind_ == Kind::kMap);
  return *map_;
}
Value::Map& Value::as_map() {
  assert(kind_ == Kind::kMap);
  return *map_;
}

const char* Value::TypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "?";
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.bool_ == b.bool_;
    case Value::Kind::kInt:
      return a.int_ == b.int_;
    case Value::Kind::kFloat:
      return a.float_ == b.float_;
    case Value::Kind::kString:
      return a.string_ == b.string_;
    case Value::Kind::kList:
      return a.list_ == b.list_;
    case Value::Kind::kMap:
      return *a.map_ == *b.map_;
  }
  return false;
}

}  // namespace vune::config
