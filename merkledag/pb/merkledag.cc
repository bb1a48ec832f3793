#include "merkledag/pb/merkledag.h"

#include <cstring>

#include "base/init_once.h"
#include "protowire/protowire.h"

namespace vune::merkledag::pb {

namespace {

using protowire::VarintSize;

// The key's field number cut to its low 32 bits as a signed number, so that
// numbers at or above 2^31 are negative and 2^32 + 1 is field 1.
int32_t FieldNumber(const protowire::Key& key) {
  return static_cast<int32_t>(static_cast<uint32_t>(key.number()));
}

// Steps over the unknown field whose key was just read and appends its bytes
// to *unknown. The field is taken to start as many bytes before the end of
// its key as the key's shortest varint form needs, which is the key's true
// start whenever the key was written in shortest form.
Error SkipUnknown(protowire::Reader* r, const protowire::Key& key, std::string* unknown) {
  return r->AppendField(r->pos() - VarintSize(key.raw), unknown);
}

// These read a known field into an optional member, which is present (even
// when empty) once read; on error it is left as it was.
Error ReadOptionalBytes(protowire::Reader* r, const protowire::Key& key, const char* field,
                        std::optional<std::string>* out) {
  std::string_view b;
  if (Error e = r->ReadBytesField(key, field, &b)) return e;
  out->emplace(b);
  return Error();
}

Error ReadOptionalNumber(protowire::Reader* r, const protowire::Key& key, const char* field,
                         std::optional<uint64_t>* out) {
  uint64_t v;
  if (Error e = r->ReadVarintField(key, field, &v)) return e;
  *out = v;
  return Error();
}

size_t OptionalBytesSize(const std::optional<std::string>& f) {
  return f ? protowire::BytesFieldSize(f->size()) : 0;
}

// ---- the per-message parts of the coder

size_t EncodedSize(const PBLink& l) {
  size_t n = OptionalBytesSize(l.Hash) + OptionalBytesSize(l.Name);
  if (l.Tsize) n += 1 + VarintSize(*l.Tsize);
  return n + l.XXX_unrecognized.size();
}

size_t EncodedSize(const PBNode& node) {
  size_t n = 0;
  for (const PBLink& l : node.Links) n += protowire::BytesFieldSize(EncodedSize(l));
  return n + OptionalBytesSize(node.Data) + node.XXX_unrecognized.size();
}

char* Write(const PBLink& l, char* p) {
  if (l.Hash) p = protowire::PutBytesField(p, 0x0a, *l.Hash);
  if (l.Name) p = protowire::PutBytesField(p, 0x12, *l.Name);
  if (l.Tsize) p = protowire::PutVarintField(p, 0x18, *l.Tsize);
  return protowire::PutBytes(p, l.XXX_unrecognized);
}

char* Write(const PBNode& node, char* p) {
  // Links first, although their field number is the higher one: the node's
  // identifier is the hash of these bytes.
  for (const PBLink& l : node.Links) {
    p = protowire::PutVarintField(p, 0x12, EncodedSize(l));
    p = Write(l, p);
  }
  if (node.Data) p = protowire::PutBytesField(p, 0x0a, *node.Data);
  return protowire::PutBytes(p, node.XXX_unrecognized);
}

Error Decode(std::string_view in, PBLink* l) {
  protowire::Reader r(in, protowire::VarintRule::kUnbounded);
  return r.ReadFields([&r, l](const protowire::Key& key) {
    switch (FieldNumber(key)) {
      case 1:
        return ReadOptionalBytes(&r, key, "Hash", &l->Hash);
      case 2:
        return ReadOptionalBytes(&r, key, "Name", &l->Name);
      case 3:
        return ReadOptionalNumber(&r, key, "Tsize", &l->Tsize);
      default:
        return SkipUnknown(&r, key, &l->XXX_unrecognized);
    }
  });
}

Error Decode(std::string_view in, PBNode* node) {
  protowire::Reader r(in, protowire::VarintRule::kUnbounded);
  return r.ReadFields([&r, node](const protowire::Key& key) {
    switch (FieldNumber(key)) {
      case 1:
        return ReadOptionalBytes(&r, key, "Data", &node->Data);
      case 2: {
        std::string_view b;
        if (Error e = r.ReadBytesField(key, "Links", &b)) return e;
        return Decode(b, &node->Links.emplace_back());
      }
      default:
        return SkipUnknown(&r, key, &node->XXX_unrecognized);
    }
  });
}

// ---- the two text forms

// The one-line form (String) and the source-like form (SourceString) write a
// record the same way, field by field; they differ only in punctuation and in
// how each kind of value is written.
struct Notation {
  const char* type_prefix;  // before the type name, which is followed by '{'
  const char* name_prefix;  // before a field's name
  const char* name_suffix;  // after it
  const char* separator;    // between two fields
  const char* end;          // after the last field
  const char* list_open;
  const char* list_separator;
  const char* list_close;
  void (*optional_bytes)(std::string*, const std::optional<std::string>&);
  void (*optional_text)(std::string*, const std::optional<std::string>&);
  void (*optional_number)(std::string*, const std::optional<uint64_t>&);
  void (*bytes)(std::string*, std::string_view);
};

// %v of a byte string: "[1 2 3]".
void AppendByteList(std::string* out, std::string_view b) {
  out->push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out->push_back(' ');
    // Without the cast, bytes from 0x80 up would print as negative numbers where char is signed;
    // 0xfe must give 254.
    out->append(std::to_string(static_cast<uint8_t>(b[i])));
  }
  out->push_back(']');
}

void AppendOptByteList(std::string* out, const std::optional<std::string>& f) {
  if (!f) {
    out->append("nil");
    return;
  }
  out->push_back('*');
  AppendByteList(out, *f);
}

void AppendOptText(std::string* out, const std::optional<std::string>& f) {
  if (!f) {
    out->append("nil");
    return;
  }
  out->push_back('*');
  out->append(*f);
}

void AppendOptNumber(std::string* out, const std::optional<uint64_t>& f) {
  if (!f) {
    out->append("nil");
    return;
  }
  out->push_back('*');
  out->append(std::to_string(*f));
}

// A C++ string literal; octal escapes cannot run into a following digit of
// another escape's width.
void AppendLiteral(std::string* out, std::string_view b) {
  out->push_back('"');
  for (char ch : b) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (c >= 0x20 && c < 0x7f) {
      out->push_back(ch);
    } else {
      const char esc[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                           static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7)), 0};
      out->append(esc);
    }
  }
  out->push_back('"');
}

void AppendOptLiteral(std::string* out, const std::optional<std::string>& f) {
  if (f) {
    AppendLiteral(out, *f);
  } else {
    out->append("std::nullopt");
  }
}

void AppendOptNumberLiteral(std::string* out, const std::optional<uint64_t>& f) {
  out->append(f ? std::to_string(*f) + "ull" : "std::nullopt");
}

// "&PBLink{Hash:*[1 2],Name:*a,Tsize:*5,XXX_unrecognized:[],}"
constexpr Notation kOneLine = {.type_prefix = "&",
                               .name_prefix = "",
                               .name_suffix = ":",
                               .separator = ",",
                               .end = ",}",
                               .list_open = "[",
                               .list_separator = " ",
                               .list_close = "]",
                               .optional_bytes = AppendOptByteList,
                               .optional_text = AppendOptText,
                               .optional_number = AppendOptNumber,
                               .bytes = AppendByteList};
// vune::merkledag::pb::PBLink{.Hash = "\001", .Name = std::nullopt, .Tsize = 5ull, ...}
constexpr Notation kSource = {.type_prefix = "vune::merkledag::pb::",
                              .name_prefix = ".",
                              .name_suffix = " = ",
                              .separator = ", ",
                              .end = "}",
                              .list_open = "{",
                              .list_separator = ", ",
                              .list_close = "}",
                              .optional_bytes = AppendOptLiteral,
                              .optional_text = AppendOptLiteral,
                              .optional_number = AppendOptNumberLiteral,
                              .bytes = AppendLiteral};

// Opens a record of type `type` and names its first field.
void BeginRecord(const Notation& n, const char* type, const char* field, std::string* out) {
  out->append(n.type_prefix).append(type).push_back('{');
  out->append(n.name_prefix).append(field).append(n.name_suffix);
}

void NextField(const Notation& n, const char* field, std::string* out) {
  out->append(n.separator).append(n.name_prefix).append(field).append(n.name_suffix);
}

// The unknown bytes, every record's last field, and the record's end.
void EndRecord(const Notation& n, std::string_view unknown, std::string* out) {
  NextField(n, "XXX_unrecognized", out);
  n.bytes(out, unknown);
  out->append(n.end);
}

void Print(const PBLink& l, const Notation& n, std::string* out) {
  BeginRecord(n, "PBLink", "Hash", out);
  n.optional_bytes(out, l.Hash);
  NextField(n, "Name", out);
  n.optional_text(out, l.Name);
  NextField(n, "Tsize", out);
  n.optional_number(out, l.Tsize);
  EndRecord(n, l.XXX_unrecognized, out);
}

void Print(const PBNode& node, const Notation& n, std::string* out) {
  BeginRecord(n, "PBNode", "Links", out);
  out->append(n.list_open);
  for (size_t i = 0; i < node.Links.size(); ++i) {
    if (i) out->append(n.list_separator);
    Print(node.Links[i], n, out);
  }
  out->append(n.list_close);
  NextField(n, "Data", out);
  n.optional_bytes(out, node.Data);
  EndRecord(n, node.XXX_unrecognized, out);
}

template <class M>
std::string Printed(const M& m, const Notation& n) {
  std::string out;
  Print(m, n, &out);
  return out;
}

}  // namespace

void Init() {
  static InitOnce once;
  once.Run([] { protowire::Init(); });
}

// ---- the shared coder, over the per-message parts above

template <class M>
size_t Message<M>::Size() const {
  return EncodedSize(static_cast<const M&>(*this));
}

template <class M>
Result<std::string> Message<M>::Marshal() const {
  const M& m = static_cast<const M&>(*this);
  std::string out(EncodedSize(m), '\0');
  Write(m, out.data());
  return out;
}

template <class M>
Result<size_t> Message<M>::MarshalTo(char* buf) const {
  return static_cast<size_t>(Write(static_cast<const M&>(*this), buf) - buf);
}

template <class M>
Error Message<M>::Unmarshal(std::string_view in) {
  return Decode(in, static_cast<M*>(this));
}

template <class M>
void Message<M>::Reset() {
  *static_cast<M*>(this) = M();
}

template <class M>
std::string Message<M>::String() const {
  return Printed(static_cast<const M&>(*this), kOneLine);
}

template <class M>
std::string Message<M>::SourceString() const {
  return Printed(static_cast<const M&>(*this), kSource);
}

template class Message<PBLink>;
template class Message<PBNode>;

// These overloads differ only in pointer type, so a bare nullptr is ambiguous and a null argument
// needs a typed pointer.
std::string String(const PBLink* link) { return link ? link->String() : "nil"; }
std::string String(const PBNode* node) { return node ? node->String() : "nil"; }
std::string SourceString(const PBLink* link) { return link ? link->SourceString() : "nil"; }
std::string SourceString(const PBNode* node) { return node ? node->SourceString() : "nil"; }

}  // namespace vune::merkledag::pb
