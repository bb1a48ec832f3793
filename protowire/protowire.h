// The proto2 wire layer shared by the message coders of this project.
//
// A message on the wire is a sequence of fields; each field starts with a key
// varint (field number << 3 | wire type) followed by a payload whose shape the
// wire type gives. This file writes varints, fixed-width values and whole
// fields, reads keys and values back with bounds checks that cannot
// overflow, checks that a known field carries its wire type, and steps over
// fields a coder does not know (groups included, to any depth, without
// recursion), keeping their bytes.
//
// Nothing here keeps state between calls; a Reader is a cursor over a buffer
// that the caller owns and keeps alive while the Reader is used. Readers are
// plain values for one thread at a time.
#ifndef VUNE_PROTOWIRE_PROTOWIRE_H_
#define VUNE_PROTOWIRE_PROTOWIRE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vune::protowire {

// Wire types.
inline constexpr int kVarint = 0;
inline constexpr int kFixed64 = 1;
inline constexpr int kBytes = 2;  // length-delimited
inline constexpr int kStartGroup = 3;
inline constexpr int kEndGroup = 4;
inline constexpr int kFixed32 = 5;

// "unexpected EOF": the input ends inside a field, or a length runs past the
// end of the input or is negative.
const Error& ErrUnexpectedEOF();
// "proto: integer overflow": a varint longer than ten bytes, for readers that
// use VarintRule::kTenBytes.
const Error& ErrIntOverflow();
// A new error "proto: illegal wireType <n>" for a field of wire type 6 or 7.
Error IllegalWireType(int wire_type);
// A new error "proto: wrong wireType = <n> for field <field>" for a known
// field whose key carries another wire type than its own.
Error WrongWireType(int wire_type, const char* field);

// Makes the package's error values; runs once at start-up (idempotent).
void Init();

// The number of bytes of the shortest varint form of v: 1 for 0..127, 2 for
// 128..16383, ..., 10 for values of 2^63 and above.
constexpr size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the shortest varint form of v at dst (which must have room for
// VarintSize(v) bytes) and returns the position just past it.
inline char* PutVarint(char* dst, uint64_t v) {
  while (v >= 0x80) {
    *dst++ = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  *dst++ = static_cast<char>(v);
  return dst;
}

// Appends the shortest varint form of v to *out.
void AppendVarint(std::string* out, uint64_t v);

// Writes v as 4 little-endian bytes at dst and returns the position past them.
inline char* PutFixed32(char* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) *dst++ = static_cast<char>(v >> (8 * i));
  return dst;
}

// Copies `bytes` to dst and returns the position past them.
inline char* PutBytes(char* dst, std::string_view bytes) {
  std::memcpy(dst, bytes.data(), bytes.size());
  return dst + bytes.size();
}

// Fields with a one-byte key (field numbers 1 to 15). Each Put* writes the
// key and the value at dst, which must have room for them, and returns the
// position past them.

// The length of a length-delimited field of `len` bytes: key, length, bytes.
constexpr size_t BytesFieldSize(size_t len) { return 1 + VarintSize(len) + len; }

inline char* PutBytesField(char* dst, uint8_t key, std::string_view bytes) {
  *dst++ = static_cast<char>(key);
  return PutBytes(PutVarint(dst, bytes.size()), bytes);
}

inline char* PutVarintField(char* dst, uint8_t key, uint64_t v) {
  *dst++ = static_cast<char>(key);
  return PutVarint(dst, v);
}

inline char* PutFixed32Field(char* dst, uint8_t key, uint32_t v) {
  *dst++ = static_cast<char>(key);
  return PutFixed32(dst, v);
}

// How a Reader treats long varints.
enum class VarintRule {
  // Any number of bytes; 7-bit groups beyond the 64th bit are dropped.
  kUnbounded,
  // At most ten bytes (bits beyond the 64th dropped); an eleventh byte fails
  // with ErrIntOverflow.
  kTenBytes,
  // At most ten bytes, the tenth at most 1, so that the value fits 64 bits;
  // anything longer or larger fails with ErrIntOverflow.
  kUint64,
};

// A field's key as read: the varint itself and where it began.
struct Key {
  uint64_t raw = 0;
  size_t start = 0;  // offset of the key's first byte in the input

  uint64_t number() const { return raw >> 3; }
  int wire_type() const { return static_cast<int>(raw & 7); }
};

// A cursor over an input buffer. Every Read* call either consumes one item
// and returns no error, or returns an error; after an error the position is
// unspecified and the Reader should be dropped.
class Reader {
 public:
  // The Reader refers to `in` (not copied); the caller keeps it alive.
  Reader(std::string_view in, VarintRule rule) : in_(in), rule_(rule) {}
  // A temporary string would be gone before the Reader is used.
  Reader(std::string&& in, VarintRule rule) = delete;

  bool AtEnd() const { return pos_ >= in_.size(); }
  size_t pos() const { return pos_; }
  std::string_view input() const { return in_; }

  // Reads one varint. Fails with ErrUnexpectedEOF when the input ends inside
  // it, or ErrIntOverflow when it breaks the Reader's VarintRule.
  Error ReadVarint(uint64_t* v) {
    // Keys and most lengths take one byte: that case stays inline.
    if (pos_ < in_.size() && static_cast<uint8_t>(in_[pos_]) < 0x80) {
      *v = static_cast<uint8_t>(in_[pos_++]);
      return Error();
    }
    return ReadLongVarint(v);
  }

  // Reads a field's key (a varint, see ReadVarint) and notes where it began.
  Error ReadKey(Key* key) {
    key->start = pos_;
    return ReadVarint(&key->raw);
  }

  // Reads fields until the input ends: the key of each, then
  // read_value(const Key&), which reads that field's value (or steps over
  // the field) and returns an Error. Returns the first error, of a key or of
  // read_value, or no error at the end of the input.
  template <class ReadValue>
  Error ReadFields(ReadValue&& read_value) {
    Key key;
    while (!AtEnd()) {
      if (Error e = ReadKey(&key)) return e;
      if (Error e = read_value(static_cast<const Key&>(key))) return e;
    }
    return Error();
  }

  // Reads a length varint and that many bytes; *bytes views them inside the
  // input. The length is taken as a signed 64-bit number: a negative one, or
  // one that runs past the end, fails with ErrUnexpectedEOF.
  Error ReadLengthDelimited(std::string_view* bytes);

  // Reads 4 little-endian bytes; ErrUnexpectedEOF when fewer remain.
  Error ReadFixed32(uint32_t* v);

  // The value of the known field `field` whose key was just read: fails with
  // WrongWireType(key.wire_type(), field) when the key carries another wire
  // type than the one each reads (varint, length-delimited, fixed32), else
  // reads the value as ReadVarint, ReadLengthDelimited or ReadFixed32 does.
  Error ReadVarintField(const Key& key, const char* field, uint64_t* v);
  Error ReadBytesField(const Key& key, const char* field, std::string_view* bytes);
  Error ReadFixed32Field(const Key& key, const char* field, uint32_t* v);

  // Steps over one field whose key begins at `start` (at most pos()): reads
  // that key again from `start`, then skips by its wire type: 0, a varint;
  // 1, 8 bytes; 2, a length and that many bytes; 3, a group: every following
  // field, each skipped by these rules, up to and including the next key of
  // wire type 4 at the same nesting level, whatever its field number; 4, the
  // key alone; 5, 4 bytes. Wire types 6 and 7 fail with IllegalWireType;
  // input that ends inside the field fails with ErrUnexpectedEOF (or
  // ErrIntOverflow, see ReadVarint). On success *skipped views the bytes from
  // `start` to the end of the field and the position moves past them.
  // Nesting is tracked with a counter, so deep groups use no stack.
  Error SkipField(size_t start, std::string_view* skipped);

  // SkipField(start), then appends the skipped bytes to *unknown.
  Error AppendField(size_t start, std::string* unknown);

  // Keeps a field of a number that the strict message `message` does not
  // know, whose key was just read: fails with "proto: <message>: illegal tag
  // 0 (wire type <n>)" for field number 0 and with "proto: <message>:
  // wiretype end group for non-group" for an end-group key, else appends the
  // whole field, from key.start, as AppendField does.
  Error KeepUnknownField(const Key& key, const char* message, std::string* unknown);

 private:
  Error ReadLongVarint(uint64_t* v);  // ReadVarint past its one-byte case
  Error Advance(uint64_t n);          // moves n bytes on, or ErrUnexpectedEOF

  std::string_view in_;
  VarintRule rule_;
  size_t pos_ = 0;
};

}  // namespace vune::protowire

#endif  // VUNE_PROTOWIRE_PROTOWIRE_H_
