// DAG node decoding: DecodeProtobuf accepts exactly the messages whose every
// link hash is a valid multihash, with the error texts of the format
// otherwise; a decoded node keeps the received bytes as its encoding and
// identity, holds its links stably sorted by name, counts its size from the
// bytes and the recorded link sizes, and its own encoding decodes back to
// the same links and data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cid/cid.h"
#include "fuzz/check.h"
#include "merkledag/node.h"
#include "merkledag/pb/merkledag.h"
#include "multihash/multihash.h"
#include "vune-util/util.h"

using vune::fuzz::Hex;
namespace dag = vune::merkledag;

namespace {

using LinkTuple = std::tuple<std::string, uint64_t, std::string>;  // name, size, hash

std::vector<LinkTuple> Tuples(const dag::LinkList& links) {
  std::vector<LinkTuple> out;
  for (const dag::Link& l : links) out.emplace_back(l.Name, l.Size, l.Hash.bytes());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dag::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);
  auto got = dag::DecodeProtobuf(std::string(in));

  // What the node must be, from the message coder and the multihash check.
  dag::pb::PBNode msg;
  vune::Error err = msg.Unmarshal(in);
  const std::string prefix = "incorrectly formatted merkledag node: ";
  if (err) {
    FUZZ_CHECK(!got.ok());
    FUZZ_CHECK_MSG(got.error().message() == prefix + "Unmarshal failed. " + err.message(),
                   got.error().message());
    return 0;
  }
  std::vector<LinkTuple> want;
  for (size_t i = 0; i < msg.Links.size(); ++i) {
    const dag::pb::PBLink& l = msg.Links[i];
    auto mh = vune::multihash::Cast(l.Hash.value_or(""));
    if (!mh.ok()) {
      FUZZ_CHECK(!got.ok());
      std::string text = prefix + "Link hash #" + std::to_string(i) +
                         " is not valid multihash. " + mh.error().message();
      FUZZ_CHECK_MSG(got.error().message() == text, got.error().message());
      return 0;
    }
    want.emplace_back(l.Name.value_or(""), l.Tsize.value_or(0), *l.Hash);
  }
  FUZZ_CHECK_MSG(got.ok(), Hex(in) + ": " + got.error().message());
  std::stable_sort(want.begin(), want.end(), [](const LinkTuple& a, const LinkTuple& b) {
    return std::get<0>(a) < std::get<0>(b);
  });

  dag::Node& node = **got;
  FUZZ_CHECK(Tuples(node.Links) == want);
  FUZZ_CHECK(node.Data() == msg.Data.value_or(""));
  FUZZ_CHECK(node.RawData() == in);
  vune::cid::Cid id = vune::cid::NewV0(vune::util::Hash(in));
  FUZZ_CHECK(node.Cid() == id);
  FUZZ_CHECK(node.String() == id.String());
  uint64_t total = in.size();
  for (const LinkTuple& l : want) total += std::get<1>(l);
  auto cumulative = node.Size();
  FUZZ_CHECK(cumulative.ok() && *cumulative == total);

  // The node's own encoding: links in name order with name and size always
  // written, data only when not empty; it decodes to the same node.
  auto encoded = node.Marshal();
  FUZZ_CHECK(encoded.ok());
  FUZZ_CHECK(node.RawData() == in);  // Marshal leaves the caches alone
  auto again = dag::DecodeProtobuf(*encoded);
  FUZZ_CHECK_MSG(again.ok(), Hex(*encoded) + ": " + again.error().message());
  FUZZ_CHECK(Tuples((*again)->Links) == want);
  FUZZ_CHECK((*again)->Data() == node.Data());
  auto reencoded = (*again)->Marshal();
  FUZZ_CHECK(reencoded.ok() && *reencoded == *encoded);

  // A forced encoding replaces the encoding and the identifier with new ones.
  auto forced = node.EncodeProtobuf(true);
  FUZZ_CHECK(forced.ok() && *forced == *encoded);
  FUZZ_CHECK(node.Cid() == vune::cid::NewV0(vune::util::Hash(*encoded)));
  return 0;
}
