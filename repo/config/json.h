// Internal to the config package: the parsed JSON tree and the writer that
// produce and consume the configuration's JSON text. Not for other packages.
#ifndef VUNE_REPO_CONFIG_JSON_H_
#define VUNE_REPO_CONFIG_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vune::config::json {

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

// Appends s as a JSON string literal (escapes as the config file uses them).
void WriteString(std::string_view s, std::string* out);

// Appends d as a JSON number (integral values as plain integers). Fails for a
// value that is not finite; *out is then unchanged.
Error WriteDouble(double d, std::string* out);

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

}  // namespace vune::config::json

#endif  // VUNE_REPO_CONFIG_JSON_H_
