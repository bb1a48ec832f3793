#include "blocks/ds-help/dshelp.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/error.h"
#include "base/init_once.h"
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

// DecodeChar for every byte, looked up once per character when decoding.
constexpr std::array<int8_t, 256> kDecodeTable = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] = DecodeChar(static_cast<unsigned char>(c));
  return t;
}();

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
  return BinaryFromKeyText(k.String());
}

Result<std::string> BinaryFromKeyText(std::string_view text) {
  text.remove_prefix(text.empty() ? 0 : 1);

  // Positions are counted in the text without CR and LF; block names hold
  // neither, so the copy without them is made only when one is there.
  std::string stripped;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    stripped.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') stripped.push_back(c);
    }
    text = stripped;
  }

  // Whole bytes a group carries: 8 chars -> 5, 7 -> 4, 5 -> 3, 4 -> 2, 2 -> 1;
  // a last group of 1, 3 or 6 characters gives nothing.
  static constexpr int kBytes[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
  const size_t n = text.size();
  std::string out(n / 8 * 5 + static_cast<size_t>(kBytes[n % 8]), '\0');
  char* o = out.data();
  for (size_t pos = 0; pos < n; pos += 8) {
    const size_t len = std::min<size_t>(8, n - pos);
    uint64_t group = 0;
    for (size_t i = 0; i < len; ++i) {
      const int8_t v = kDecodeTable[static_cast<unsigned char>(text[pos + i])];
      if (v < 0) return Error::Format("illegal base32 data at input byte %zu", pos + i);
      group = (group << 5) | static_cast<uint64_t>(v);
    }
    const int bytes = kBytes[len];
    const int bits = static_cast<int>(len) * 5;
    for (int i = 0; i < bytes; ++i) {
      *o++ = static_cast<char>((group >> (bits - 8 * (i + 1))) & 0xff);
    }
  }
  return out;
}

void Init() {
  static InitOnce once;
  once.Run([] { datastore::Init(); });
}

}  // namespace vune::dshelp
