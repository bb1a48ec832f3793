#include "base58/base58.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace vune::base58 {

namespace {

// Digits are grouped five at a time for encoding: 58^5 < 2^30 fits one
// 32-bit limb.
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

// Scratch space that lives on the stack for the short inputs of this system
// (identifiers are a few dozen bytes) and on the heap beyond.
template <class T, size_t N>
class Scratch {
 public:
  explicit Scratch(size_t n) : p_(n <= N ? small_ : (big_ = std::make_unique<T[]>(n)).get()) {}
  T& operator[](size_t i) { return p_[i]; }

 private:
  T small_[N];
  std::unique_ptr<T[]> big_;
  T* p_;
};

std::string EncodeWith(std::string_view data, std::string_view alphabet) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;

  // Radix-58^5 limbs, least significant first. A limb is below 2^30, so a
  // limb shifted by 32 bits plus a carry below 2^32 fits 64 bits: the input
  // is folded in four bytes at a time.
  const size_t rest = data.size() - zeros;
  Scratch<uint32_t, 64> limbs(rest / 3 + 1);
  size_t nlimbs = 0;
  for (size_t i = zeros; i < data.size();) {
    const size_t n = std::min<size_t>(4, data.size() - i);
    uint64_t carry = 0;
    for (size_t k = 0; k < n; ++k) carry = (carry << 8) | static_cast<unsigned char>(data[i + k]);
    const unsigned shift = static_cast<unsigned>(8 * n);
    i += n;
    for (size_t l = 0; l < nlimbs; ++l) {
      const uint64_t v = (static_cast<uint64_t>(limbs[l]) << shift) + carry;
      limbs[l] = static_cast<uint32_t>(v % kGroup);
      carry = v / kGroup;
    }
    while (carry != 0) {
      limbs[nlimbs++] = static_cast<uint32_t>(carry % kGroup);
      carry /= kGroup;
    }
  }

  // Digits: five for every limb but the top one, which has no leading zeros.
  size_t ndigits = 0;
  if (nlimbs > 0) {
    ndigits = (nlimbs - 1) * kGroupDigits;
    for (uint32_t v = limbs[nlimbs - 1]; v != 0; v /= 58) ++ndigits;
  }
  std::string out(zeros + ndigits, alphabet[0]);
  char* p = out.data() + out.size();
  for (size_t l = 0; l < nlimbs; ++l) {
    uint32_t v = limbs[l];
    if (l + 1 < nlimbs) {
      for (int d = 0; d < kGroupDigits; ++d) {
        *--p = alphabet[v % 58];
        v /= 58;
      }
    } else {
      for (; v != 0; v /= 58) *--p = alphabet[v % 58];
    }
  }
  return out;
}

std::string DecodeWith(std::string_view text, const DecodeTable& table, char first) {
  for (char c : text) {
    if (table[static_cast<unsigned char>(c)] < 0) return std::string();
  }
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == first) ++zeros;

  // Radix-2^64 limbs, least significant first; digits are folded in ten at a
  // time (58^10 < 2^59), each step one 64x64->128-bit multiply a limb.
  const size_t rest = text.size() - zeros;
  Scratch<uint64_t, 32> limbs(rest / 10 + 1);
  size_t nlimbs = 0;
  for (size_t i = zeros; i < text.size();) {
    const size_t n = std::min<size_t>(10, text.size() - i);
    uint64_t carry = 0, mult = 1;
    for (size_t k = 0; k < n; ++k) {
      carry = carry * 58 + static_cast<uint64_t>(table[static_cast<unsigned char>(text[i + k])]);
      mult *= 58;
    }
    i += n;
    for (size_t l = 0; l < nlimbs; ++l) {
      const unsigned __int128 v = static_cast<unsigned __int128>(limbs[l]) * mult + carry;
      limbs[l] = static_cast<uint64_t>(v);
      carry = static_cast<uint64_t>(v >> 64);
    }
    if (carry != 0) limbs[nlimbs++] = carry;
  }

  // Minimal big-endian bytes of the value, after one zero byte for every
  // leading first character.
  size_t top_bytes = 0;
  if (nlimbs > 0) {
    for (uint64_t v = limbs[nlimbs - 1]; v != 0; v >>= 8) ++top_bytes;
  }
  const size_t nbytes = nlimbs == 0 ? 0 : (nlimbs - 1) * 8 + top_bytes;
  std::string out(zeros + nbytes, '\0');
  char* p = out.data() + out.size();
  for (size_t l = 0; l < nlimbs; ++l) {
    uint64_t v = limbs[l];
    const size_t n = l + 1 < nlimbs ? 8 : top_bytes;
    for (size_t k = 0; k < n; ++k, v >>= 8) *--p = static_cast<char>(v);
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
  // The alphabet's decode table is built at compile time; there is nothing
  // to make.
}

}  // namespace vune::base58
