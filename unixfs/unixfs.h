// Decoded file-system node data.
//
// The data bytes of a DAG node that belongs to a stored file or directory
// begin with the message unixfs.pb.Data; FSNodeFromBytes decodes them into an
// FSNode. Nothing here keeps state; FSNode is a plain value.
#ifndef VUNE_UNIXFS_UNIXFS_H_
#define VUNE_UNIXFS_UNIXFS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "unixfs/pb/unixfs.h"

namespace vune::unixfs {

struct FSNode {
  std::string Data;                 // the message's Data (empty when absent)
  std::vector<uint64_t> blocksizes; // the message's blocksizes, in order
  // filesize (0 when absent) minus the length of Data, modulo 2^64: it wraps
  // when Data is longer than filesize.
  uint64_t subtotal = 0;
  pb::Data_DataType Type = pb::Data_Raw;  // any value, named or not
};

// Decodes b as a unixfs.pb.Data message (see pb::Data::Unmarshal for the
// rules and errors). On failure returns the decoder's error unchanged; prints
// nothing. The node owns its bytes.
Result<FSNode> FSNodeFromBytes(std::string_view b);

// Error values of the package; no operation here returns them.
const Error& ErrMalformedFileFormat();  // "malformed data in file format"
const Error& ErrInvalidDirLocation();   // "found directory node in unexpected place"
const Error& ErrUnrecognizedType();     // "unrecognized node type"

// Runs pb::Init and makes the error values; runs once at start-up
// (idempotent).
void Init();

}  // namespace vune::unixfs

#endif  // VUNE_UNIXFS_UNIXFS_H_
