// Pin-set headers. The header message decodes strictly and never aborts, and
// what it decodes encodes to Size() bytes that decode to the same fields and
// unknown bytes. The pinner's reader (readHdr) and the tool's (ReadSetHeader)
// agree on the framing (varint length, then exactly that many message bytes)
// and the message; readHdr alone goes on to refuse a version other than 1
// and a fanout above the number of links.
//
// Input: the first byte is the pin-set node's number of links, the rest its
// data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/check.h"
#include "merkledag/node.h"
#include "pin/internal/pb/header.h"
#include "pin/pin.h"
#include "pin/set.h"
#include "tool/header.h"

using vune::fuzz::Hex;
namespace pb = vune::pin::pb;

namespace {

bool SameFields(const pb::SetFields& a, const pb::SetFields& b) {
  return a.Version == b.Version && a.Fanout == b.Fanout && a.Seed == b.Seed &&
         a.XXX_unrecognized == b.XXX_unrecognized;
}

void CheckMessage(std::string_view in) {
  pb::Set hdr;
  vune::Error err = hdr.Unmarshal(in);
  vune::tool::Set copy;
  vune::Error copy_err = copy.Unmarshal(in);
  FUZZ_CHECK(!err == !copy_err);
  if (err) {
    FUZZ_CHECK(err.message() == copy_err.message());
    return;
  }
  FUZZ_CHECK(SameFields(hdr, copy));
  (void)hdr.String();
  auto bytes = hdr.Marshal();
  FUZZ_CHECK(bytes.ok() && bytes->size() == hdr.Size());
  pb::Set again;
  vune::Error again_err = again.Unmarshal(*bytes);
  FUZZ_CHECK_MSG(!again_err, Hex(in) + " -> " + Hex(*bytes) + ": " + again_err.message());
  FUZZ_CHECK_MSG(SameFields(hdr, again), Hex(in) + " -> " + Hex(*bytes));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vune::pin::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = FUZZ_INPUT(data, size);
  size_t nlinks = static_cast<unsigned char>(in[0]);
  std::string_view node_data = in.substr(1);

  CheckMessage(node_data);

  vune::merkledag::Node node;
  node.Links.resize(nlinks);
  node.SetData(std::string(node_data));
  auto pinner = vune::pin::readHdr(node);
  auto tool = vune::tool::ReadSetHeader(node_data);

  // The framing both readers share.
  size_t n = 0;
  uint64_t len = 0;
  bool framed = false;
  for (size_t i = 0; i < node_data.size() && i < 10; ++i) {
    auto b = static_cast<unsigned char>(node_data[i]);
    if (i == 9 && b > 1) break;
    len |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      n = i + 1;
      framed = true;
      break;
    }
  }
  if (!framed) {
    FUZZ_CHECK(!tool.ok());
    FUZZ_CHECK(!pinner.ok() && pinner.error().message() == "invalid Set header length");
    return 0;
  }
  if (len > node_data.size() - n) {
    FUZZ_CHECK(!tool.ok());
    FUZZ_CHECK(!pinner.ok() && pinner.error().message() == "impossibly large Set header length");
    return 0;
  }
  pb::Set want;
  vune::Error err = want.Unmarshal(node_data.substr(n, static_cast<size_t>(len)));
  if (err) {
    FUZZ_CHECK(!tool.ok());
    FUZZ_CHECK(!pinner.ok() && pinner.error().message() == err.message());
    return 0;
  }
  FUZZ_CHECK_MSG(tool.ok(), Hex(node_data));
  FUZZ_CHECK(SameFields(*tool, want));
  if (want.GetVersion() != 1) {
    FUZZ_CHECK(!pinner.ok() && pinner.error().message() ==
                                   "unsupported Set version: " + std::to_string(want.GetVersion()));
  } else if (want.GetFanout() > nlinks) {
    FUZZ_CHECK(!pinner.ok() && pinner.error().message() == "impossibly large Fanout");
  } else {
    FUZZ_CHECK_MSG(pinner.ok(), Hex(in) + ": " + pinner.error().message());
    FUZZ_CHECK(SameFields(*pinner, want));
  }
  return 0;
}
