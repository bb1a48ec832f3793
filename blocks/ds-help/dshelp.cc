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

// "/" and the unpadded base32 of bytes, most significant bits first.
std::string Encode(std::string_view in) {
  std::string out((in.size() * 8 + 4) / 5 + 1, '/');
  char* o = out.data() + 1;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char b : in) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *o++ = kAlphabet[(buf >> bits) & 0x1f];
    }
  }
  if (bits > 0) *o = kAlphabet[(buf << (5 - bits)) & 0x1f];
  return out;
}

}  // namespace

datastore::Key NewKeyFromBinary(std::string_view bin) {
  // The text holds neither "/" nor ".", so NewKey keeps it as it is.
  return datastore::NewKey(Encode(bin));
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
