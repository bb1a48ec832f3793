// File-system node data: the message `Data` that the data bytes of a file or
// directory node begin with, and its node-type enumeration `Data_DataType`.
//
// The schema is unixfs.proto (package unixfs.pb); the code generated from it
// registers the enumeration with the Protocol Buffers runtime as
// "unixfs.pb.Data_DataType" and gives the compact text form. Decoding is a
// strict reader of our own: a known field with the wrong wire type fails,
// every Type value is accepted (also ones without a name), and nothing is
// ever printed.
//
// Init() must have run before the name functions are used. Records are plain
// values for one thread at a time; the name tables are read-only after Init()
// and may be read from any thread.
#ifndef VUNE_UNIXFS_PB_UNIXFS_H_
#define VUNE_UNIXFS_PB_UNIXFS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vune::unixfs::pb {

// A node type. Any 32-bit value can be held: decoding keeps values that have
// no name.
enum Data_DataType : int32_t {
  Data_Raw = 0,
  Data_Directory = 1,
  Data_File = 2,
  Data_Metadata = 3,
  Data_Symlink = 4,
};

// The name of every named value, and the value of every name, as registered
// under "unixfs.pb.Data_DataType". Built by Init().
const std::map<int32_t, std::string>& Data_DataType_name();
const std::map<std::string, int32_t>& Data_DataType_value();

// The value's name ("Directory"), or its decimal number ("9", "-1") when it
// has none.
std::string String(Data_DataType t);

// Sets *t from JSON text: a JSON string is looked up by name, anything else
// is read as a 32-bit signed JSON integer (null gives 0; any value in range
// is taken, named or not). Errors: the JSON decoder's error for a malformed
// string; "unrecognized enum Data_DataType value \"Socket\"" for a name not
// in the table; "cannot unmarshal `x` into enum Data_DataType" for input that
// is not an integer in range. On error *t is left unchanged.
Error UnmarshalJSON(std::string_view json, Data_DataType* t);

// The decoded message.
class Data {
 public:
  std::optional<Data_DataType> Type;  // required on the wire
  std::string Data;                   // empty when absent
  std::optional<uint64_t> Filesize;
  std::vector<uint64_t> Blocksizes;   // in input order
  // The raw bytes of every field with another number, in input order.
  std::string XXX_unrecognized;

  // Clears the record, then decodes `in` into it. The record does not refer
  // to `in` afterwards. Fields 1 to 4 must carry their own wire types (field
  // 4 either one varint per value or the packed form); other fields are kept
  // in XXX_unrecognized. Fails on truncated input ("unexpected EOF"), a
  // varint longer than ten bytes, field number 0, an end-group key without
  // its group, wire types 6 and 7, a known field with the wrong wire type
  // ("proto: wrong wireType = 2 for field Type"), and input without Type
  // ("proto: required field \"Type\" not set"). After a failure the record's
  // contents are unspecified.
  Error Unmarshal(std::string_view in);

  // Makes Type and Filesize absent and empties the other members.
  void Reset();

  // Marks the record as a protocol-buffers message; does nothing.
  void ProtoMessage() const {}

  // The Protocol Buffers compact text form, e.g.
  // `Type: File Data: "abc" filesize: 3`; a Type without a name shows as the
  // unknown field "1: 9".
  std::string String() const;
};

// Builds the name tables from the registered enumeration; runs once at
// start-up (idempotent).
void Init();

}  // namespace vune::unixfs::pb

#endif  // VUNE_UNIXFS_PB_UNIXFS_H_
