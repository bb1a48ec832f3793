// A walk over Protocol Buffers wire-format bytes for the message targets,
// written apart from the decoders' own reader so that a fault there is not
// shared by the check. max_bytes sets how long a varint may be, to follow
// the decoder under test (ten bytes, or no limit).
#ifndef VUNE_FUZZ_WIRE_H_
#define VUNE_FUZZ_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace vune::fuzz {

inline constexpr size_t kAnyLength = std::numeric_limits<size_t>::max();

// Reads a varint at *pos of in: nullopt when in ends inside it or it runs
// past max_bytes bytes; 7-bit groups past the 64th bit are dropped.
// *shortest, when given, tells whether it was written in its shortest form.
inline std::optional<uint64_t> ReadVarint(std::string_view in, size_t* pos, size_t max_bytes,
                                          bool* shortest = nullptr) {
  uint64_t v = 0;
  for (size_t n = 1; n <= max_bytes && *pos < in.size(); ++n) {
    auto b = static_cast<unsigned char>(in[(*pos)++]);
    if (n <= 10) v |= static_cast<uint64_t>(b & 0x7f) << (7 * (n - 1));
    if (b < 0x80) {
      // The last byte of a longer form is not 0, and a tenth byte holds only
      // the top bit.
      if (shortest) *shortest = n == 1 || (b != 0 && (n < 10 || (n == 10 && b == 1)));
      return v;
    }
  }
  return std::nullopt;
}

// Moves *pos past the value of a field of wire type 0, 1, 2 or 5; *value,
// when given, tells where the value's bytes start (after the length of wire
// type 2). False when the value runs past the end of in, and for other wire
// types.
inline bool SkipValue(std::string_view in, int wire, size_t max_bytes, size_t* pos,
                      size_t* value = nullptr) {
  size_t ignored;
  if (!value) value = &ignored;
  switch (wire) {
    case 0:
      *value = *pos;
      return ReadVarint(in, pos, max_bytes).has_value();
    case 1:
      if (in.size() - *pos < 8) return false;
      *value = *pos;
      *pos += 8;
      return true;
    case 2: {
      auto len = ReadVarint(in, pos, max_bytes);
      if (!len || *len > in.size() - *pos) return false;
      *value = *pos;
      *pos += static_cast<size_t>(*len);
      return true;
    }
    case 5:
      if (in.size() - *pos < 4) return false;
      *value = *pos;
      *pos += 4;
      return true;
    default:
      return false;
  }
}

// Moves *pos past the rest of a group whose start-group key was just read:
// every field up to and including the end-group key that closes it (nested
// groups counted, field numbers not matched). on_key(key, shortest) sees
// every key on the way and stops the walk by returning false. False then, and
// when a key or value runs past the end of in.
template <typename OnKey>
bool SkipGroup(std::string_view in, size_t max_bytes, size_t* pos, OnKey&& on_key) {
  int open = 1;
  while (open > 0) {
    bool shortest = false;
    auto key = ReadVarint(in, pos, max_bytes, &shortest);
    if (!key || !on_key(*key, shortest)) return false;
    int wire = static_cast<int>(*key & 7);
    if (wire == 3) {
      ++open;
    } else if (wire == 4) {
      --open;
    } else if (!SkipValue(in, wire, max_bytes, pos)) {
      return false;
    }
  }
  return true;
}

}  // namespace vune::fuzz

#endif  // VUNE_FUZZ_WIRE_H_
