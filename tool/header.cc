/*
 * Decodes a length-prefixed header: the varint loop finds the length, a bounds check follows, and
 * only that slice reaches Unmarshal.
 */
#include "tool/header.h"

#include <cstdint>

#include "base/no_destructor.h"

namespace vune::tool {

namespace {

VUNE_DEFINE_ERROR(ErrHeaderLength, "invalid Set header length");
VUNE_DEFINE_ERROR(ErrHeaderTooLarge, "impossibly large Set header length");

}  // namespace

Result<Set> ReadSetHeader(std::string_view data) {
  uint64_t length = 0;
  size_t pos = 0;
  for (int shift = 0;; shift += 7) {
    if (pos >= data.size() || pos >= 10) return ErrHeaderLength();
    const uint8_t b = static_cast<uint8_t>(data[pos++]);
    // The tenth byte carries bit 63 alone: anything more overflows.
    if (pos == 10 && b > 1) return ErrHeaderLength();
    // Low groups come first: 0x80 0x02 gives 0 | 2 << 7 = 256.
    length |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  // Subtracting cannot wrap, as pos <= data.size(); pos + length could.
  if (length > data.size() - pos) return ErrHeaderTooLarge();
  Set header;
  if (Error err = header.Unmarshal(data.substr(pos, static_cast<size_t>(length)))) return err;
  return header;
}

}  // namespace vune::tool
