// The DAG node message coder: decoding never aborts; whatever it decoded
// (also before a failure) encodes to exactly Size() bytes; and when every key
// of the input is written in its shortest form, the decoded record encodes to
// bytes that decode to the same record (links first, then the data, then the
// unknown fields as they came).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "fuzz/wire.h"
#include "merkledag/pb/merkledag.h"

using vune::fuzz::Hex;
using vune::fuzz::kAnyLength;
using vune::fuzz::ReadVarint;
using vune::fuzz::SkipGroup;
using vune::fuzz::SkipValue;
namespace pb = vune::merkledag::pb;

namespace {

// Whether every key in in[pos, end) is shortest, walking fields by their wire
// types, into embedded links when links is set and into groups. Malformed
// input (which the decoder rejects) gives false too.
bool KeysShortest(std::string_view in, size_t pos, size_t end, bool links, int depth = 0) {
  if (depth > 64) return false;
  std::string_view part = in.substr(0, end);
  while (pos < end) {
    bool shortest = false;
    auto key = ReadVarint(part, &pos, kAnyLength, &shortest);
    if (!key || !shortest) return false;
    auto field = static_cast<int32_t>(static_cast<uint32_t>(*key >> 3));
    int wire = static_cast<int>(*key & 7);
    size_t value = 0;
    if (wire == 3) {
      // A group: fields up to the next end-group key, at any depth.
      auto inner_shortest = [](uint64_t, bool shortest) { return shortest; };
      if (!SkipGroup(part, kAnyLength, &pos, inner_shortest)) return false;
    } else if (wire != 4) {
      if (!SkipValue(part, wire, kAnyLength, &pos, &value)) return false;
      if (links && wire == 2 && field == 2 && !KeysShortest(in, value, pos, false, depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

bool SameLink(const pb::PBLink& a, const pb::PBLink& b) {
  return a.Hash == b.Hash && a.Name == b.Name && a.Tsize == b.Tsize &&
         a.XXX_unrecognized == b.XXX_unrecognized;
}

bool SameNode(const pb::PBNode& a, const pb::PBNode& b) {
  if (a.Links.size() != b.Links.size()) return false;
  for (size_t i = 0; i < a.Links.size(); ++i) {
    if (!SameLink(a.Links[i], b.Links[i])) return false;
  }
  return a.Data == b.Data && a.XXX_unrecognized == b.XXX_unrecognized;
}

std::string Encode(const pb::PBNode& n) {
  auto bytes = n.Marshal();
  FUZZ_CHECK(bytes.ok());
  FUZZ_CHECK(bytes->size() == n.Size());
  std::string buf(n.Size(), '\0');
  auto written = n.MarshalTo(buf.data());
  FUZZ_CHECK(written.ok() && *written == buf.size() && buf == *bytes);
  return std::move(bytes).value();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pb::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);
  pb::PBNode node;
  vune::Error err = node.Unmarshal(in);
  // What was decoded, failed or not, stays a record the coder can write.
  std::string bytes = Encode(node);
  (void)node.String();
  (void)node.SourceString();
  for (const pb::PBLink& l : node.Links) {
    auto lb = l.Marshal();
    FUZZ_CHECK(lb.ok() && lb->size() == l.Size());
  }
  if (err) return 0;

  bool shortest = KeysShortest(in, 0, in.size(), true);
  if (!shortest) return 0;
  pb::PBNode again;
  vune::Error err2 = again.Unmarshal(bytes);
  FUZZ_CHECK_MSG(!err2, Hex(in) + " -> " + Hex(bytes) + ": " + err2.message());
  FUZZ_CHECK_MSG(SameNode(node, again), node.String() + " != " + again.String());
  return 0;
}
