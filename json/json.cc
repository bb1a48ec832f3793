/*
 * Turns JSON text into a Node tree and writes trees, single values and nlohmann values back as
 * text. ParseFirst feeds the library's parse events to a TreeBuilder, which attaches each finished
 * value to the container open around it. WriteCompact, WriteValue and IndentWriter send their
 * strings through WriteString, so escaping is the same in all three. Numbers in a Node are copied
 * from their stored text, while plain doubles go through WriteDouble, which refuses values that
 * are not finite. IndentWriter tracks open containers on a stack, so its calls must nest properly.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/utf8.h"

namespace vune::json {

namespace {

// Builds a Node tree from the reader's events. Containers under
// construction live on an explicit stack, so deep input cannot overflow the
// call stack while parsing.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Add(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.type = Node::Type::kBool;
    n.b = v;
    return Add(std::move(n));
  }
  // The reader reports only numbers written with a minus sign here (others
  // as unsigned), so a 0 was written -0: its text and its float keep the sign.
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.type = Node::Type::kInt;
    n.i = v;
    n.text = v == 0 ? "-0" : std::to_string(v);
    return Add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.type = Node::Type::kUint;
    n.u = v;
    n.text = std::to_string(v);
    return Add(std::move(n));
  }
  // Keeps the number as it was written, so 1.50 or 1e3 is written back unchanged instead of being
  // reformatted from f.
  bool number_float(json::number_float_t v, const json::string_t& s) {
    Node n;
    n.type = Node::Type::kFloat;
    n.f = v;
    n.text = s;
    return Add(std::move(n));
  }
  bool string(json::string_t& v) {
    Node n;
    n.type = Node::Type::kString;
    n.text = std::move(v);
    return Add(std::move(n));
  }
  bool binary(json::binary_t&) {
    error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) { return Open(Node::Type::kObject); }
  // A key is reported only inside an object, so the stack holds at least that object's frame. The
  // key waits there until Add receives its value.
  bool key(json::string_t& k) {
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Node::Type::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = ex.what();
    if (!what.empty() && what[0] == '[') {
      size_t end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    // Drop the text of the token being read: it can be part of a secret
    // (the private key's text, say) and must not reach any message.
    size_t last = what.find("; last read: '");
    if (last != std::string::npos) {
      // The token may itself contain this marker, so the last occurrence is the one to cut at; an
      // earlier one would leave part of the token behind. Erasing through the closing quote turns
      // "; last read: 'x'; expected y" into "; expected y".
      size_t expected = what.rfind("'; expected ");
      if (expected != std::string::npos && expected > last) {
        what.erase(last, expected + 1 - last);
      } else {
        what.erase(last);
      }
    }
    error_ = std::move(what);
    return false;
  }

  bool done() const { return done_; }
  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // A container still being filled. pending_key matters only for objects: it holds the key read
  // last while its value, possibly a whole nested container, is built in frames above.
  struct Frame {
    Node node;
    std::string pending_key;
  };

  // The limit is tested before the push, so kMaxDepth nested containers are accepted and the next
  // one stops the parse by returning false.
  bool Open(Node::Type type) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    Frame f;
    f.node.type = type;
    stack_.push_back(std::move(f));
    return true;
  }
  // The frame must be popped before Add, which attaches to the top of the stack: that is then the
  // parent. For {"a":[1]}, closing the array exposes the object's frame, whose pending key "a"
  // receives it.
  bool Close() {
    Node n = std::move(stack_.back().node);
    stack_.pop_back();
    return Add(std::move(n));
  }
  // Takes every finished value, scalar or closed container. With nothing open it is the root and
  // the tree is complete; otherwise it goes to the innermost container, under the pending key if
  // that is an object. Repeated keys are appended, not merged.
  bool Add(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.node.type == Node::Type::kObject) {
      top.node.members.push_back(Node::Member{std::move(top.pending_key), std::move(n)});
      top.pending_key.clear();
    } else {
      top.node.elements.push_back(std::move(n));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Node root_;
  bool done_ = false;
  std::string error_;
};

const char kHex[] = "0123456789abcdef";

}  // namespace

const char* Node::KindName() const {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kInt:
    case Type::kUint:
    case Type::kFloat:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

// Integers beyond 2^53 may be rounded. Kinds that are not numbers fall to the default and give f,
// which is 0 unless someone set it.
double Node::AsDouble() const {
  switch (type) {
    case Type::kInt:
      return i == 0 ? -0.0 : static_cast<double>(i);  // only -0 reads as a signed 0
    case Type::kUint:
      return static_cast<double>(u);
    default:
      return f;
  }
}

Result<Node> ParseFirst(std::string_view data) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(data.begin(), data.end(), &builder,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (!ok || !builder.done()) {
    return Error::New(builder.error().empty() ? "unexpected end of JSON input" : builder.error());
  }
  // root() returns a reference into the builder, so without the move the whole tree would be
  // copied.
  return std::move(builder.root());
}

// Works byte by byte for ASCII and by whole code points above it. Unescaped code points are copied
// in their original UTF-8 bytes.
void WriteString(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out->push_back(static_cast<char>(c));
      } else if (c == '"' || c == '\\') {
        out->push_back('\\');
        out->push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out->append("\\n");
      } else if (c == '\r') {
        out->append("\\r");
      } else if (c == '\t') {
        out->append("\\t");
      } else {
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = utf8::DecodeRune(s.substr(i), &cp);
    if (len == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.substr(i, len));
    }
    i += len;
  }
  out->push_back('"');
}

Error WriteDouble(double d, std::string* out) {
  if (std::isnan(d)) return Error::New("json: cannot encode number NaN");
  if (std::isinf(d))
    return Error::New(d > 0 ? "json: cannot encode number +Inf"
                            : "json: cannot encode number -Inf");
  // Zero is handled before the integral branch, where the cast to int64_t would lose the sign of
  // -0.
  if (d == 0) {
    out->append(std::signbit(d) ? "-0" : "0");
    return Error();
  }
  if (std::trunc(d) == d) {
    // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow. Larger values
    // are printed with all their digits: 1e19 gives 10000000000000000000.
    if (std::fabs(d) < 9.2e18) {
      out->append(std::to_string(static_cast<int64_t>(d)));
    } else {
      // The exact decimal expansion of an integral double.
      char buf[400];
      int n = std::snprintf(buf, sizeof buf, "%.0f", d);
      out->append(buf, n);
    }
    return Error();
  }
  char buf[64];
  bool small = std::fabs(d) < 1e-6;
  // Without a precision argument, to_chars gives the shortest digits that read back as the same
  // double, so 0.1 stays 0.1.
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           small ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = res.ptr - buf;
  // Exponents are written with as few digits as they need: 1e-07 -> 1e-7.
  if (small && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 1e-07, n is 5: the 7 moves over the 0 and n drops to 4. Exponents such as -10 or -100 do
    // not match the test and stay as they are.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out->append(buf, n);
  return Error();
}

// Recurses once per nesting level; for a tree from ParseFirst that is at most kMaxDepth.
void WriteCompact(const Node& node, std::string* out) {
  switch (node.type) {
    case Node::Type::kNull:
      out->append("null");
      break;
    case Node::Type::kBool:
      out->append(node.b ? "true" : "false");
      break;
    case Node::Type::kInt:
    case Node::Type::kUint:
    case Node::Type::kFloat:
      out->append(node.text);
      break;
    case Node::Type::kString:
      WriteString(node.text, out);
      break;
    case Node::Type::kArray:
      out->push_back('[');
      for (size_t k = 0; k < node.elements.size(); ++k) {
        if (k) out->push_back(',');
        WriteCompact(node.elements[k], out);
      }
      out->push_back(']');
      break;
    case Node::Type::kObject:
      out->push_back('{');
      for (size_t k = 0; k < node.members.size(); ++k) {
        if (k) out->push_back(',');
        WriteString(node.members[k].key, out);
        out->push_back(':');
        WriteCompact(node.members[k].value, out);
      }
      out->push_back('}');
      break;
  }
}

namespace {

// On failure, text already appended stays in *out: an array holding 1 and then NaN leaves "[1,"
// behind. WriteValue, the outer caller, removes it.
Error AppendValue(const nlohmann::json& v, std::string* out) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
      out->append("null");
      return Error();
    case Type::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return Error();
    case Type::number_integer:
      out->append(std::to_string(v.get<int64_t>()));
      return Error();
    case Type::number_unsigned:
      out->append(std::to_string(v.get<uint64_t>()));
      return Error();
    case Type::number_float:
      return WriteDouble(v.get<double>(), out);
    case Type::string:
      WriteString(v.get_ref<const std::string&>(), out);
      return Error();
    case Type::binary:
      return Error::New("json: unsupported value: binary");
    case Type::array: {
      out->push_back('[');
      bool first = true;
      for (const nlohmann::json& e : v) {
        if (!first) out->push_back(',');
        first = false;
        if (Error err = AppendValue(e, out)) return err;
      }
      out->push_back(']');
      return Error();
    }
    case Type::object: {
      // An object's members are held in a map ordered by std::string's
      // comparison, which compares bytes as unsigned char: ascending byte
      // order.
      out->push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out->push_back(',');
        first = false;
        WriteString(key, out);
        out->push_back(':');
        if (Error err = AppendValue(member, out)) return err;
      }
      out->push_back('}');
      return Error();
    }
  }
  return Error::New("json: unsupported value");
}

}  // namespace

Error WriteValue(const nlohmann::json& value, std::string* out) {
  const size_t size = out->size();
  Error err = AppendValue(value, out);
  // Cuts back to the length on entry, which keeps whatever the caller had in *out before.
  if (err) out->resize(size);
  return err;
}

Error IndentWriter::Double(double d) {
  // Formats into a local string first, so a refused value leaves no comma or line break in the
  // output.
  std::string text;
  Error err = WriteDouble(d, &text);
  if (err) return err;
  Scalar(text);
  return Error();
}

void IndentWriter::String(std::string_view s) {
  BeforeValue();
  WriteString(s, &out_);
}

void IndentWriter::BeginObject() {
  // Must come before the push: the separator and indentation belong to the enclosing container,
  // not the new one.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(Level{true});
}

void IndentWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(Level{false});
}

// Needs an open object. Members are counted here, not in BeforeValue, so the comma and new line
// come before the key and the value follows on the same line.
void IndentWriter::Key(std::string_view k) {
  Level& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  Newline();
  WriteString(k, &out_);
  out_.append(": ");
}

void IndentWriter::Tree(const Node& node) {
  switch (node.type) {
    case Node::Type::kNull:
      Null();
      break;
    case Node::Type::kBool:
      Bool(node.b);
      break;
    case Node::Type::kInt:
    case Node::Type::kUint:
    case Node::Type::kFloat:
      NumberText(node.text);
      break;
    case Node::Type::kString:
      String(node.text);
      break;
    case Node::Type::kArray:
      BeginArray();
      for (const Node& e : node.elements) Tree(e);
      EndArray();
      break;
    case Node::Type::kObject:
      BeginObject();
      for (const Node::Member& m : node.members) {
        Key(m.key);
        Tree(m.value);
      }
      EndObject();
      break;
  }
}

// Within an array, puts a comma before every element but the first and starts a new line for each.
void IndentWriter::BeforeValue() {
  if (stack_.empty() || stack_.back().object) return;  // top level, or after Key
  if (stack_.back().count++ > 0) out_.push_back(',');
  Newline();
}

void IndentWriter::Scalar(std::string_view text) {
  BeforeValue();
  out_.append(text);
}

// Indents by the number of containers open at this moment, so callers must push or pop first to
// get the level they want.
void IndentWriter::Newline() {
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

// Popping before Newline puts the closing bracket at the parent's indentation. A container whose
// count is still 0 gets no line break, which gives {} or [].
void IndentWriter::End(char close) {
  Level top = stack_.back();
  stack_.pop_back();
  if (top.count > 0) Newline();
  out_.push_back(close);
}

}  // namespace vune::json
