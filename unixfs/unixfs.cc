/*
 * Turns a node's data bytes into an FSNode by way of pb::Data, passing decoding errors through.
 */
#include "unixfs/unixfs.h"

#include "base/init_once.h"
#include "base/no_destructor.h"

namespace vune::unixfs {

VUNE_DEFINE_ERROR(ErrMalformedFileFormat, "malformed data in file format")
VUNE_DEFINE_ERROR(ErrInvalidDirLocation, "found directory node in unexpected place")
VUNE_DEFINE_ERROR(ErrUnrecognizedType, "unrecognized node type")

void Init() {
  static InitOnce once;
  once.Run([] {
    pb::Init();
    ErrMalformedFileFormat();
    ErrInvalidDirLocation();
    ErrUnrecognizedType();
  });
}

Result<FSNode> FSNodeFromBytes(std::string_view b) {
  pb::Data pbdata;
  if (Error e = pbdata.Unmarshal(b)) return e;
  FSNode n;
  // The length must be taken before Data is moved from below. "abc" with filesize 3 gives 0;
  // without a filesize, 0 - 3 wraps to 2^64 - 3.
  n.subtotal = pbdata.Filesize.value_or(0) - static_cast<uint64_t>(pbdata.Data.size());
  n.Data = std::move(pbdata.Data);
  n.blocksizes = std::move(pbdata.Blocksizes);
  n.Type = *pbdata.Type;  // present: the decoder requires it
  return n;
}

}  // namespace vune::unixfs
