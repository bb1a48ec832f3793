#include "protowire/protowire.h"

#include "base/init_once.h"
#include "base/no_destructor.h"

namespace vune::protowire {

VUNE_DEFINE_ERROR(ErrUnexpectedEOF, "unexpected EOF")
VUNE_DEFINE_ERROR(ErrIntOverflow, "proto: integer overflow")

Error IllegalWireType(int wire_type) { return Error::Format("proto: illegal wireType %d", wire_type); }

void Init() {
  static InitOnce once;
  once.Run([] {
    ErrUnexpectedEOF();
    ErrIntOverflow();
  });
}

void AppendVarint(std::string* out, uint64_t v) {
  char buf[10];
  char* end = PutVarint(buf, v);
  out->append(buf, end - buf);
}

Error Reader::ReadVarint(uint64_t* v) {
  uint64_t x = 0;
  size_t n = 0;  // bytes read so far
  for (;;) {
    if (pos_ >= in_.size()) return ErrUnexpectedEOF();
    if (rule_ == VarintRule::kTenBytes && n == 10) return ErrIntOverflow();
    const uint8_t b = static_cast<uint8_t>(in_[pos_++]);
    const size_t shift = 7 * n++;
    if (shift < 64) x |= static_cast<uint64_t>(b & 0x7f) << shift;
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
  const size_t begin = pos_;
  if (Error e = Advance(len)) return e;
  *bytes = in_.substr(begin, pos_ - begin);
  return Error();
}

Error Reader::ReadFixed32(uint32_t* v) {
  const size_t begin = pos_;
  if (Error e = Advance(4)) return e;
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i) x |= static_cast<uint32_t>(static_cast<uint8_t>(in_[begin + i])) << (8 * i);
  *v = x;
  return Error();
}

Error Reader::SkipField(size_t start, std::string_view* skipped) {
  pos_ = start;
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

}  // namespace vune::protowire
