#include "blocks/ds-help/dshelp.h"

#include <algorithm>
#include <cstdint>

#include "base/error.h"
#include "datastore/datastore.h"

namespace vune::dshelp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Value of a base32 character, or -1 outside the alphabet.
constexpr int8_t DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= '2' && c <= '7') return static_cast<int8_t>(26 + (c - '2'));
  return -1;
}

// Length of "/" and the unpadded base32 of n bytes.
constexpr size_t EncodedSize(size_t n) { return (n * 8 + 4) / 5 + 1; }

// Writes "/" and the unpadded base32 of bytes, most significant bits first,
// to out, which has room for EncodedSize(in.size()) characters.
void Encode(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned char* const last = p + in.size();
  *out = '/';
  char* o = out + 1;
  // Whole groups of 5 bytes give 8 characters each.
  for (; last - p >= 5; p += 5, o += 8) {
    const uint64_t g = (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) |
                       (uint64_t{p[3]} << 8) | uint64_t{p[4]};
    o[0] = kAlphabet[(g >> 35) & 0x1f];
    o[1] = kAlphabet[(g >> 30) & 0x1f];
    o[2] = kAlphabet[(g >> 25) & 0x1f];
    o[3] = kAlphabet[(g >> 20) & 0x1f];
    o[4] = kAlphabet[(g >> 15) & 0x1f];
    o[5] = kAlphabet[(g >> 10) & 0x1f];
    o[6] = kAlphabet[(g >> 5) & 0x1f];
    o[7] = kAlphabet[g & 0x1f];
  }
  uint32_t buf = 0;
  int bits = 0;
  for (; p < last; ++p) {
    buf = (buf << 8) | *p;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *o++ = kAlphabet[(buf >> bits) & 0x1f];
    }
  }
  if (bits > 0) *o = kAlphabet[(buf << (5 - bits)) & 0x1f];
}

}  // namespace

datastore::Key NewKeyFromBinary(std::string_view bin) {
  // The text holds neither "/" nor ".", so NewKey keeps it as it is. Block
  // identifiers are short: their text is built on the stack, and the key's
  // own string is the one allocation.
  const size_t n = EncodedSize(bin.size());
  char local[128];
  if (n <= sizeof local) {
    Encode(bin, local);
    return datastore::NewKey(std::string_view(local, n));
  }
  std::string text(n, '/');
  Encode(bin, text.data());
  return datastore::NewKey(text);
}

Result<std::string> BinaryFromDsKey(const datastore::Key& k) {
  std::string_view text = k.String();
  text.remove_prefix(text.empty() ? 0 : 1);

  // Characters without CR and LF, positions counted in what is left.
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }

  std::string out;
  out.reserve(chars.size() * 5 / 8);
  size_t pos = 0;
  while (pos < chars.size()) {
    size_t n = std::min<size_t>(8, chars.size() - pos);
    uint64_t group = 0;
    for (size_t i = 0; i < n; ++i) {
      int8_t v = DecodeChar(static_cast<unsigned char>(chars[pos + i]));
      if (v < 0) {
        return Error::Format("illegal base32 data at input byte %zu", pos + i);
      }
      group = (group << 5) | static_cast<uint64_t>(v);
    }
    // Whole bytes the group carries: 8 chars -> 5, 7 -> 4, 5 -> 3, 4 -> 2,
    // 2 -> 1; a last group of 1, 3 or 6 characters gives nothing.
    static constexpr int kBytes[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    int bytes = kBytes[n];
    int bits = static_cast<int>(n) * 5;
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<char>((group >> (bits - 8 * (i + 1))) & 0xff));
    }
    pos += n;
  }
  return out;
}

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  datastore::Init();
}

}  // namespace vune::dshelp
