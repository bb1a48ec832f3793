/*
 * Writes varints to strings and moves a Reader's cursor over wire-format input. The length,
 * fixed-width and skip readers are built on ReadVarint and Advance, so they do no end-of-input
 * checks of their own. The Read*Field methods test the key's wire type before touching the
 * payload. KeepUnknownField goes through AppendField to SkipField, which rewinds to the start of
 * the key and walks the field again, so the bytes are copied exactly as they arrived.
 */
#include "protowire/protowire.h"

#include "base/init_once.h"
#include "base/no_destructor.h"

namespace vune::protowire {

VUNE_DEFINE_ERROR(ErrUnexpectedEOF, "unexpected EOF")
VUNE_DEFINE_ERROR(ErrIntOverflow, "proto: integer overflow")

Error IllegalWireType(int wire_type) {
  return Error::Format("proto: illegal wireType %d", wire_type);
}

Error WrongWireType(int wire_type, const char* field) {
  return Error::Format("proto: wrong wireType = %d for field %s", wire_type, field);
}

void Init() {
  static InitOnce once;
  once.Run([] {
    ErrUnexpectedEOF();
    ErrIntOverflow();
  });
}

void AppendVarint(std::string* out, uint64_t v) {
  // The longest form fits: 64 bits in groups of 7 take ten bytes.
  char buf[10];
  char* end = PutVarint(buf, v);
  out->append(buf, end - buf);
}

// Groups come lowest first: 0xac 0x02 gives 0x2c + (0x02 << 7) = 44 + 256 = 300. *v is written on
// success alone.
Error Reader::ReadLongVarint(uint64_t* v) {
  uint64_t x = 0;
  for (size_t n = 0;; ++n) {  // n: bytes read so far
    // Tested before the length limit, so under kTenBytes ten continuation bytes at the very end of
    // the input report an unexpected EOF, not an overflow.
    if (pos_ >= in_.size()) return ErrUnexpectedEOF();
    if (n == 10 && rule_ != VarintRule::kUnbounded) return ErrIntOverflow();
    const uint8_t b = static_cast<uint8_t>(in_[pos_++]);
    // The tenth byte holds bit 63 alone; what lies beyond it is dropped.
    if (n < 10) x |= static_cast<uint64_t>(b & 0x7f) << (7 * n);
    // A tenth byte above 1 carries bits past bit 63 or a continuation flag, so 0x81 fails here
    // without a look at the eleventh byte.
    if (n == 9 && b > 1 && rule_ == VarintRule::kUint64) return ErrIntOverflow();
    if (b < 0x80) break;
  }
  *v = x;
  return Error();
}

Error Reader::Advance(uint64_t n) {
  // Compared against what remains, so no sum can wrap.
  if (n > in_.size() - pos_) return ErrUnexpectedEOF();
  pos_ += static_cast<size_t>(n);
  return Error();
}

Error Reader::ReadLengthDelimited(std::string_view* bytes) {
  uint64_t len = 0;
  if (Error e = ReadVarint(&len)) return e;
  if (static_cast<int64_t>(len) < 0) return ErrUnexpectedEOF();
  // Taken after the length varint, so the view covers the payload alone.
  const size_t begin = pos_;
  if (Error e = Advance(len)) return e;
  *bytes = in_.substr(begin, pos_ - begin);
  return Error();
}

Error Reader::ReadFixed32(uint32_t* v) {
  const size_t begin = pos_;
  if (Error e = Advance(4)) return e;
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i)
    x |= static_cast<uint32_t>(static_cast<uint8_t>(in_[begin + i])) << (8 * i);
  *v = x;
  return Error();
}

Error Reader::SkipField(size_t start, std::string_view* skipped) {
  pos_ = start;
  // A plain field leaves this at 0 and ends the loop after one pass. For 0x1b 0x08 0x01 0x1c it
  // goes to 1, stays there over the varint field, and returns to 0 at the end key.
  size_t depth = 0;  // open groups
  do {
    uint64_t key = 0;
    if (Error e = ReadVarint(&key)) return e;
    const int wire_type = static_cast<int>(key & 7);
    Error e;
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored;
        e = ReadVarint(&ignored);
        break;
      }
      case kFixed64:
        e = Advance(8);
        break;
      case kBytes: {
        std::string_view ignored;
        e = ReadLengthDelimited(&ignored);
        break;
      }
      case kStartGroup:
        ++depth;
        break;
      case kEndGroup:
        if (depth > 0) --depth;  // outside a group: the key alone
        break;
      case kFixed32:
        e = Advance(4);
        break;
      default:
        return IllegalWireType(wire_type);
    }
    if (e) return e;
  } while (depth > 0);
  *skipped = in_.substr(start, pos_ - start);
  return Error();
}

Error Reader::ReadVarintField(const Key& key, const char* field, uint64_t* v) {
  if (key.wire_type() != kVarint) return WrongWireType(key.wire_type(), field);
  return ReadVarint(v);
}

Error Reader::ReadBytesField(const Key& key, const char* field, std::string_view* bytes) {
  if (key.wire_type() != kBytes) return WrongWireType(key.wire_type(), field);
  return ReadLengthDelimited(bytes);
}

Error Reader::ReadFixed32Field(const Key& key, const char* field, uint32_t* v) {
  if (key.wire_type() != kFixed32) return WrongWireType(key.wire_type(), field);
  return ReadFixed32(v);
}

Error Reader::AppendField(size_t start, std::string* unknown) {
  std::string_view skipped;
  // On failure *unknown is left as it was.
  if (Error e = SkipField(start, &skipped)) return e;
  unknown->append(skipped);
  return Error();
}

Error Reader::KeepUnknownField(const Key& key, const char* message, std::string* unknown) {
  if (key.number() == 0) {
    return Error::Format("proto: %s: illegal tag 0 (wire type %d)", message, key.wire_type());
  }
  // SkipField accepts a lone end-group key, so a strict message has to refuse it before going
  // there.
  if (key.wire_type() == kEndGroup) {
    return Error::Format("proto: %s: wiretype end group for non-group", message);
  }
  return AppendField(key.start, unknown);
}

}  // namespace vune::protowire
