/*
 * Splits a length-prefixed header off a node's data and decodes it.
 */
#include "tool/header.h"

#include <cstdint>

#include "base/no_destructor.h"
#include "protowire/protowire.h"

namespace vune::tool {

namespace {

VUNE_DEFINE_ERROR(ErrHeaderLength, "invalid Set header length");
VUNE_DEFINE_ERROR(ErrHeaderTooLarge, "impossibly large Set header length");

}  // namespace

Result<Set> ReadSetHeader(std::string_view data) {
  protowire::Reader r(data, protowire::VarintRule::kUint64);
  uint64_t length = 0;
  if (r.ReadVarint(&length)) return ErrHeaderLength();
  // Subtracting avoids the overflow that adding length to the position could cause. With 4 bytes
  // and a one-byte varint, a length of 3 passes and 4 fails.
  if (length > data.size() - r.pos()) return ErrHeaderTooLarge();
  Set header;
  if (Error err = header.Unmarshal(data.substr(r.pos(), static_cast<size_t>(length)))) return err;
  return header;
}

}  // namespace vune::tool
