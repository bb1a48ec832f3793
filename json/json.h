// The system's one JSON reader and writer: the parsed JSON tree, compact and
// indented writing, and the string and number rules every JSON text the
// system writes follows (the configuration file, structured events).
#ifndef VUNE_JSON_JSON_H_
#define VUNE_JSON_JSON_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vune::json {

// One parsed JSON value. Object members stay in input order, duplicates
// included; numbers keep their kind and text.
struct Node {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  struct Member;

  Type type = Type::kNull;
  bool b = false;
  int64_t i = 0;      // kInt: numbers written with a minus sign (0 is -0)
  uint64_t u = 0;     // kUint
  double f = 0;       // kFloat
  std::string text;   // kString: the value; numbers: the number's text
  std::vector<Member> members;  // kObject
  std::vector<Node> elements;   // kArray

  // "null", "bool", "number", "string", "array" or "object".
  const char* KindName() const;
  // The value as a 64-bit float (any number kind; -0 gives the float -0).
  double AsDouble() const;
};

struct Node::Member {
  std::string key;
  Node value;
};

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 10000;

// Parses the first JSON value of data; what follows it is ignored. Fails on
// empty input, bad syntax, invalid UTF-8, a number too large for a double or
// nesting deeper than kMaxDepth.
Result<Node> ParseFirst(std::string_view data);

// Appends node as compact JSON (no white space) to *out.
void WriteCompact(const Node& node, std::string* out);

// Appends s as a JSON string literal: '"' and '\\' escaped with a backslash,
// \n \r \t as such, other control characters and < > & as \u00XX, U+2028
// and U+2029 as \u2028 and \u2029, each invalid UTF-8 byte as \ufffd.
void WriteString(std::string_view s, std::string* out);

// Appends d as a JSON number (integral values as plain integers). Fails for a
// value that is not finite; *out is then unchanged.
Error WriteDouble(double d, std::string* out);

// Appends value as compact JSON: object members in ascending byte order of
// their keys, strings as WriteString writes them, integers in decimal,
// floating-point numbers as WriteDouble writes them. Fails where WriteDouble
// fails (a number that is not finite) and for a binary value, which has no
// JSON form; *out is then unchanged.
Error WriteValue(const nlohmann::json& value, std::string* out);

// Builds indented JSON text: two spaces per level, one member or element per
// line, ": " after keys, {} and [] for empty containers, no final line feed.
// Callers emit a well-formed sequence of calls.
class IndentWriter {
 public:
  void Null() { Scalar("null"); }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Int(int64_t i) { Scalar(std::to_string(i)); }
  void Uint(uint64_t u) { Scalar(std::to_string(u)); }
  // A number from its JSON text, copied as is.
  void NumberText(std::string_view text) { Scalar(text); }
  Error Double(double d);
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject() { End('}'); }
  void BeginArray();
  void EndArray() { End(']'); }
  // Writes a parsed node (members in their order).
  void Tree(const Node& node);

  std::string& out() { return out_; }

 private:
  struct Level {
    bool object;
    int count = 0;
  };
  void BeforeValue();
  void Scalar(std::string_view text);
  void Newline();
  void End(char close);

  std::string out_;
  std::vector<Level> stack_;
};

}  // namespace vune::json

#endif  // VUNE_JSON_JSON_H_
