#include "merkledag/pb/merkledag.h"

#include <cstring>

#include "base/init_once.h"
#include "protowire/protowire.h"

namespace vune::merkledag::pb {

namespace {

using protowire::VarintSize;

Error WrongWireType(int wire_type, const char* field) {
  return Error::Format("proto: wrong wireType = %d for field %s", wire_type, field);
}

// The key's field number cut to its low 32 bits as a signed number, so that
// numbers at or above 2^31 are negative and 2^32 + 1 is field 1.
int32_t FieldNumber(uint64_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key >> 3)); }

// Steps over the unknown field whose key was just read and appends its bytes
// to *unknown. The field is taken to start as many bytes before the end of
// its key as the key's shortest varint form needs, which is the key's true
// start whenever the key was written in shortest form.
Error SkipUnknown(protowire::Reader* r, uint64_t key, std::string* unknown) {
  const size_t start = r->pos() - VarintSize(key);
  std::string_view skipped;
  if (Error e = r->SkipField(start, &skipped)) return e;
  unknown->append(skipped);
  return Error();
}

size_t BytesFieldSize(const std::optional<std::string>& f) {
  return f ? 1 + VarintSize(f->size()) + f->size() : 0;
}

char* WriteBytesField(char* p, char key, const std::string& f) {
  *p++ = key;
  p = protowire::PutVarint(p, f.size());
  std::memcpy(p, f.data(), f.size());
  return p + f.size();
}

char* WriteRaw(char* p, const std::string& raw) {
  std::memcpy(p, raw.data(), raw.size());
  return p + raw.size();
}

// %v of a byte string: "[1 2 3]".
void AppendByteList(std::string* out, std::string_view b) {
  out->push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out->push_back(' ');
    out->append(std::to_string(static_cast<uint8_t>(b[i])));
  }
  out->push_back(']');
}

void AppendOptBytes(std::string* out, const std::optional<std::string>& f) {
  if (!f) {
    out->append("nil");
    return;
  }
  out->push_back('*');
  AppendByteList(out, *f);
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
      const char esc[5] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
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

}  // namespace

void Init() {
  static InitOnce once;
  once.Run([] { protowire::Init(); });
}

// ---- PBLink

size_t PBLink::Size() const {
  size_t n = BytesFieldSize(Hash) + BytesFieldSize(Name);
  if (Tsize) n += 1 + VarintSize(*Tsize);
  return n + XXX_unrecognized.size();
}

char* PBLink::WriteTo(char* p) const {
  if (Hash) p = WriteBytesField(p, 0x0a, *Hash);
  if (Name) p = WriteBytesField(p, 0x12, *Name);
  if (Tsize) {
    *p++ = 0x18;
    p = protowire::PutVarint(p, *Tsize);
  }
  return WriteRaw(p, XXX_unrecognized);
}

Result<size_t> PBLink::MarshalTo(char* buf) const { return static_cast<size_t>(WriteTo(buf) - buf); }

Result<std::string> PBLink::Marshal() const {
  std::string out(Size(), '\0');
  WriteTo(out.data());
  return out;
}

Error PBLink::Unmarshal(std::string_view in) {
  protowire::Reader r(in, protowire::VarintRule::kUnbounded);
  while (!r.AtEnd()) {
    uint64_t key;
    if (Error e = r.ReadVarint(&key)) return e;
    const int wire_type = static_cast<int>(key & 7);
    switch (FieldNumber(key)) {
      case 1:
      case 2: {
        const bool is_hash = FieldNumber(key) == 1;
        if (wire_type != protowire::kBytes) return WrongWireType(wire_type, is_hash ? "Hash" : "Name");
        std::string_view b;
        if (Error e = r.ReadLengthDelimited(&b)) return e;
        (is_hash ? Hash : Name).emplace(b);
        break;
      }
      case 3: {
        if (wire_type != protowire::kVarint) return WrongWireType(wire_type, "Tsize");
        uint64_t v;
        if (Error e = r.ReadVarint(&v)) return e;
        Tsize = v;
        break;
      }
      default:
        if (Error e = SkipUnknown(&r, key, &XXX_unrecognized)) return e;
    }
  }
  return Error();
}

void PBLink::Reset() { *this = PBLink(); }

std::string PBLink::String() const {
  std::string s = "&PBLink{Hash:";
  AppendOptBytes(&s, Hash);
  s.append(",Name:");
  if (Name) {
    s.push_back('*');
    s.append(*Name);
  } else {
    s.append("nil");
  }
  s.append(",Tsize:");
  if (Tsize) {
    s.push_back('*');
    s.append(std::to_string(*Tsize));
  } else {
    s.append("nil");
  }
  s.append(",XXX_unrecognized:");
  AppendByteList(&s, XXX_unrecognized);
  s.append(",}");
  return s;
}

std::string PBLink::SourceString() const {
  std::string s = "vune::merkledag::pb::PBLink{.Hash = ";
  AppendOptLiteral(&s, Hash);
  s.append(", .Name = ");
  AppendOptLiteral(&s, Name);
  s.append(", .Tsize = ");
  s.append(Tsize ? std::to_string(*Tsize) + "ull" : "std::nullopt");
  s.append(", .XXX_unrecognized = ");
  AppendLiteral(&s, XXX_unrecognized);
  s.push_back('}');
  return s;
}

// ---- PBNode

size_t PBNode::Size() const {
  size_t n = 0;
  for (const PBLink& l : Links) {
    const size_t ls = l.Size();
    n += 1 + VarintSize(ls) + ls;
  }
  return n + BytesFieldSize(Data) + XXX_unrecognized.size();
}

char* PBNode::WriteTo(char* p) const {
  // Links first, although their field number is the higher one: the node's
  // identifier is the hash of these bytes.
  for (const PBLink& l : Links) {
    *p++ = 0x12;
    p = protowire::PutVarint(p, l.Size());
    p = l.WriteTo(p);
  }
  if (Data) p = WriteBytesField(p, 0x0a, *Data);
  return WriteRaw(p, XXX_unrecognized);
}

Result<size_t> PBNode::MarshalTo(char* buf) const { return static_cast<size_t>(WriteTo(buf) - buf); }

Result<std::string> PBNode::Marshal() const {
  std::string out(Size(), '\0');
  WriteTo(out.data());
  return out;
}

Error PBNode::Unmarshal(std::string_view in) {
  protowire::Reader r(in, protowire::VarintRule::kUnbounded);
  while (!r.AtEnd()) {
    uint64_t key;
    if (Error e = r.ReadVarint(&key)) return e;
    const int wire_type = static_cast<int>(key & 7);
    switch (FieldNumber(key)) {
      case 1: {
        if (wire_type != protowire::kBytes) return WrongWireType(wire_type, "Data");
        std::string_view b;
        if (Error e = r.ReadLengthDelimited(&b)) return e;
        Data.emplace(b);
        break;
      }
      case 2: {
        if (wire_type != protowire::kBytes) return WrongWireType(wire_type, "Links");
        std::string_view b;
        if (Error e = r.ReadLengthDelimited(&b)) return e;
        Links.emplace_back();
        if (Error e = Links.back().Unmarshal(b)) return e;
        break;
      }
      default:
        if (Error e = SkipUnknown(&r, key, &XXX_unrecognized)) return e;
    }
  }
  return Error();
}

void PBNode::Reset() { *this = PBNode(); }

std::string PBNode::String() const {
  std::string s = "&PBNode{Links:[";
  for (size_t i = 0; i < Links.size(); ++i) {
    if (i) s.push_back(' ');
    s.append(Links[i].String());
  }
  s.append("],Data:");
  AppendOptBytes(&s, Data);
  s.append(",XXX_unrecognized:");
  AppendByteList(&s, XXX_unrecognized);
  s.append(",}");
  return s;
}

std::string PBNode::SourceString() const {
  std::string s = "vune::merkledag::pb::PBNode{.Links = {";
  for (size_t i = 0; i < Links.size(); ++i) {
    if (i) s.append(", ");
    s.append(Links[i].SourceString());
  }
  s.append("}, .Data = ");
  AppendOptLiteral(&s, Data);
  s.append(", .XXX_unrecognized = ");
  AppendLiteral(&s, XXX_unrecognized);
  s.push_back('}');
  return s;
}

std::string String(const PBLink* link) { return link ? link->String() : "nil"; }
std::string String(const PBNode* node) { return node ? node->String() : "nil"; }
std::string SourceString(const PBLink* link) { return link ? link->SourceString() : "nil"; }
std::string SourceString(const PBNode* node) { return node ? node->SourceString() : "nil"; }

}  // namespace vune::merkledag::pb
