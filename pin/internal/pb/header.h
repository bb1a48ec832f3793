// The pin-set header message `Set`: version, fanout and seed of a pin-set
// node, stored (after its length as a varint) at the front of the node's data.
//
//   version = 1, unsigned 32-bit varint  (key 0x08)
//   fanout  = 2, unsigned 32-bit varint  (key 0x10)
//   seed    = 3, unsigned 32-bit fixed32 (key 0x1d, 4 bytes little-endian)
//
// The schema is header.proto. Every field is optional; an absent one reads
// as 0. The coding is proto2: present fields are written in ascending
// number, then the bytes of every unknown field met while decoding.
// Decoding is strict: a known field with the wrong wire type, or a truncated
// field, fails. This package registers nothing with the Protocol Buffers
// runtime.
//
// The coding works on SetFields, so that another record carrying the same
// fields (a second copy of this message kept elsewhere) can share it.
// Records are plain values for one thread at a time.
#ifndef VUNE_PIN_INTERNAL_PB_HEADER_H_
#define VUNE_PIN_INTERNAL_PB_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vune::pin::pb {

// The fields of a pin-set header.
struct SetFields {
  std::optional<uint32_t> Version;
  std::optional<uint32_t> Fanout;
  std::optional<uint32_t> Seed;
  // The raw bytes of every field with another number, in input order.
  std::string XXX_unrecognized;

  uint32_t GetVersion() const { return Version.value_or(0); }
  uint32_t GetFanout() const { return Fanout.value_or(0); }
  uint32_t GetSeed() const { return Seed.value_or(0); }
};

// The exact length of the encoding of f.
size_t SetFieldsSize(const SetFields& f);

// The encoding of f: a buffer of exactly SetFieldsSize(f) bytes.
std::string MarshalSetFields(const SetFields& f);

// Clears *f, then decodes `in` into it; *f does not refer to `in` afterwards.
// A varint field takes the low 32 bits of its value. Errors: "unexpected EOF"
// (truncated input), "proto: integer overflow" (a varint longer than ten
// bytes), "proto: wrong wireType = N for field Version" (or Fanout, Seed),
// "proto: Set: illegal tag 0 (wire type N)", "proto: Set: wiretype end group
// for non-group", "proto: illegal wireType N" (6 or 7). After a failure the
// contents of *f are unspecified.
Error UnmarshalSetFields(std::string_view in, SetFields* f);

// The compact text form of the Protocol Buffers runtime, present fields
// only: "version: 1 fanout: 256 seed: 305419896", unknown fields after them
// by number ("4: 7"). Made through a descriptor pool private to this
// package; safe from any thread.
std::string SetFieldsString(const SetFields& f);

// The header message.
class Set : public SetFields {
 public:
  // The exact length of the encoding.
  size_t Size() const { return SetFieldsSize(*this); }

  // The encoding; never fails.
  Result<std::string> Marshal() const { return MarshalSetFields(*this); }

  // Clears the record, then decodes `in`; see UnmarshalSetFields.
  Error Unmarshal(std::string_view in) { return UnmarshalSetFields(in, this); }

  // Makes the three fields absent and drops the unknown bytes.
  void Reset() { *static_cast<SetFields*>(this) = SetFields(); }

  // Marks the record as a protocol-buffers message; does nothing.
  void ProtoMessage() const {}

  // The compact text form; see SetFieldsString.
  std::string String() const { return SetFieldsString(*this); }
};

// Makes the values of the wire layer this package uses; runs once at start-up
// (idempotent). Registers nothing.
void Init();

}  // namespace vune::pin::pb

#endif  // VUNE_PIN_INTERNAL_PB_HEADER_H_
