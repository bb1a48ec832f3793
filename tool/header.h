// The tool's own copy of the pin-set header message and its reader.
//
// A pin-set node's data begins with the length of its header as an unsigned
// varint, then the header message `Set` (version, fanout, seed). Both
// commands recognise pin-set nodes by reading that header; the reader here
// checks only the framing and the message's wire form, never the version or
// the fanout: callers decide what a header means.
//
// The message shares its wire coding with the pinner's copy (strict: a known
// field of the wrong wire type fails) and registers nothing with the Protocol
// Buffers runtime. Records are plain values for one thread at a time.
#ifndef VUNE_TOOL_HEADER_H_
#define VUNE_TOOL_HEADER_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "pin/internal/pb/header.h"

namespace vune::tool {

// The header message: Version (field 1, varint), Fanout (field 2, varint),
// Seed (field 3, fixed32), each optional (absent reads as 0), and the bytes
// of fields with other numbers in XXX_unrecognized.
class Set : public pin::pb::SetFields {
 public:
  // Clears the record, then decodes `in`; the record does not refer to `in`
  // afterwards. Errors as pin::pb::UnmarshalSetFields.
  Error Unmarshal(std::string_view in) { return pin::pb::UnmarshalSetFields(in, this); }
  // Makes the three fields absent and drops the unknown bytes.
  void Reset() { *static_cast<pin::pb::SetFields*>(this) = pin::pb::SetFields(); }
  // Marks the record as a protocol-buffers message; does nothing.
  void ProtoMessage() const {}
  // The compact text form ("version: 1 fanout: 256 seed: 7"); used by no output.
  std::string String() const { return pin::pb::SetFieldsString(*this); }
};

// Reads the header at the front of a node's data: an unsigned varint n (at
// most ten bytes, the tenth at most 1), then exactly n bytes decoded as a Set;
// bytes after them are ignored. Fails when the data ends inside the varint
// (empty data included), when the varint overflows 64 bits, when n is larger
// than the number of bytes after the varint, or when the message does not
// decode. The errors are for the caller's test only; no command prints them.
Result<Set> ReadSetHeader(std::string_view data);

}  // namespace vune::tool

#endif  // VUNE_TOOL_HEADER_H_
