#include "base58/base58.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vune::base58 {

namespace {

// Digits are grouped five at a time: 58^5 < 2^32, so a group fits one 32-bit
// limb and a limb times 2^24 plus a carry fits 64 bits.
constexpr uint64_t kGroup = 58ull * 58 * 58 * 58 * 58;  // 656356768
constexpr int kGroupDigits = 5;

using DecodeTable = std::array<int8_t, 256>;

// Position of each byte in alphabet, -1 for bytes outside it; the first
// occurrence wins. Bytes of 0x80 and above are never digits.
constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (size_t i = alphabet.size(); i-- > 0;) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    if (c < 0x80) t[c] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr DecodeTable kBTCTable = MakeTable(BTCAlphabet);

std::string EncodeWith(std::string_view data, std::string_view alphabet) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;

  // Radix-58^5 limbs, least significant first.
  std::vector<uint32_t> limbs;
  limbs.reserve(data.size() / 3 + 1);
  size_t i = zeros;
  while (i < data.size()) {
    // Fold up to three bytes in at once.
    size_t n = std::min<size_t>(3, data.size() - i);
    uint64_t carry = 0;
    for (size_t k = 0; k < n; ++k) carry = (carry << 8) | static_cast<unsigned char>(data[i + k]);
    const unsigned shift = static_cast<unsigned>(8 * n);
    i += n;
    for (auto& limb : limbs) {
      uint64_t v = (static_cast<uint64_t>(limb) << shift) + carry;
      limb = static_cast<uint32_t>(v % kGroup);
      carry = v / kGroup;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<uint32_t>(carry % kGroup));
      carry /= kGroup;
    }
  }

  std::string out;
  out.reserve(data.size() * 136 / 100 + zeros + kGroupDigits);
  // Digits least significant first, reversed at the end.
  for (size_t l = 0; l < limbs.size(); ++l) {
    uint32_t v = limbs[l];
    if (l + 1 < limbs.size()) {
      for (int d = 0; d < kGroupDigits; ++d) {
        out.push_back(alphabet[v % 58]);
        v /= 58;
      }
    } else {
      while (v != 0) {
        out.push_back(alphabet[v % 58]);
        v /= 58;
      }
    }
  }
  out.append(zeros, alphabet[0]);
  return std::string(out.rbegin(), out.rend());
}

std::string DecodeWith(std::string_view text, const DecodeTable& table, char first) {
  for (char c : text) {
    if (table[static_cast<unsigned char>(c)] < 0) return std::string();
  }
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == first) ++zeros;

  // Radix-2^32 limbs, least significant first.
  std::vector<uint32_t> limbs;
  limbs.reserve(text.size() / 5 + 1);
  size_t i = zeros;
  while (i < text.size()) {
    size_t n = std::min<size_t>(kGroupDigits, text.size() - i);
    uint64_t carry = 0, mult = 1;
    for (size_t k = 0; k < n; ++k) {
      carry = carry * 58 + static_cast<uint64_t>(table[static_cast<unsigned char>(text[i + k])]);
      mult *= 58;
    }
    i += n;
    for (auto& limb : limbs) {
      uint64_t v = static_cast<uint64_t>(limb) * mult + carry;
      limb = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
  }

  std::string out(zeros, '\0');
  out.reserve(zeros + limbs.size() * 4);
  bool started = false;
  for (size_t l = limbs.size(); l-- > 0;) {
    for (int s = 24; s >= 0; s -= 8) {
      auto b = static_cast<char>(limbs[l] >> s);
      if (!started && b == 0) continue;
      started = true;
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace

std::string Encode(std::string_view data) { return EncodeWith(data, BTCAlphabet); }

std::string Decode(std::string_view text) { return DecodeWith(text, kBTCTable, BTCAlphabet[0]); }

std::string EncodeAlphabet(std::string_view data, std::string_view alphabet) {
  if (alphabet.size() != 58) return std::string();
  return EncodeWith(data, alphabet);
}

std::string DecodeAlphabet(std::string_view text, std::string_view alphabet) {
  if (alphabet.size() != 58) return std::string();
  return DecodeWith(text, MakeTable(alphabet), alphabet[0]);
}

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  // The alphabet's decode table is built at compile time; there is nothing
  // else to make.
}

}  // namespace vune::base58
