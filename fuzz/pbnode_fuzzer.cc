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
#include "merkledag/pb/merkledag.h"

using vune::fuzz::Hex;
namespace pb = vune::merkledag::pb;

namespace {

// Reads a varint at *pos without a length limit (groups past 64 bits
// dropped); *shortest tells whether it was written in its shortest form.
std::optional<uint64_t> ReadVarint(std::string_view in, size_t* pos, bool* shortest) {
  uint64_t v = 0;
  size_t start = *pos;
  for (int shift = 0; *pos < in.size(); shift += 7) {
    auto b = static_cast<unsigned char>(in[(*pos)++]);
    if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) {
      size_t n = *pos - start;
      // The last byte of a longer form is not 0, and a tenth byte holds only
      // the top bit.
      *shortest = n == 1 || (b != 0 && (n < 10 || (n == 10 && b == 1)));
      return v;
    }
  }
  return std::nullopt;
}

// Moves *pos past the value of a field of wire type 0, 1, 2 or 5 in
// in[*pos, end); *value tells where the value's bytes start (after the length
// of wire type 2). False when the value runs past end, and for other wire
// types.
bool SkipValue(std::string_view in, size_t end, int wire, size_t* pos, size_t* value) {
  bool ignored;
  switch (wire) {
    case 0:
      *value = *pos;
      return ReadVarint(in.substr(0, end), pos, &ignored).has_value();
    case 1:
      if (end - *pos < 8) return false;
      *value = *pos;
      *pos += 8;
      return true;
    case 2: {
      auto len = ReadVarint(in.substr(0, end), pos, &ignored);
      if (!len || *len > end - *pos) return false;
      *value = *pos;
      *pos += static_cast<size_t>(*len);
      return true;
    }
    case 5:
      if (end - *pos < 4) return false;
      *value = *pos;
      *pos += 4;
      return true;
    default:
      return false;
  }
}

// Whether every key in in[pos, end) is shortest, walking fields by their wire
// types, into embedded links when links is set and into groups. Malformed
// input (which the decoder rejects) gives false too.
bool KeysShortest(std::string_view in, size_t pos, size_t end, bool links, int depth = 0) {
  if (depth > 64) return false;
  while (pos < end) {
    bool shortest = false;
    auto key = ReadVarint(in.substr(0, end), &pos, &shortest);
    if (!key || !shortest) return false;
    auto field = static_cast<int32_t>(static_cast<uint32_t>(*key >> 3));
    int wire = static_cast<int>(*key & 7);
    size_t value = 0;
    if (wire == 3) {
      // A group: fields up to the next end-group key, at any depth.
      int open = 1;
      while (open > 0) {
        if (pos >= end) return false;
        auto inner = ReadVarint(in.substr(0, end), &pos, &shortest);
        if (!inner || !shortest) return false;
        int inner_wire = static_cast<int>(*inner & 7);
        if (inner_wire == 3) {
          ++open;
        } else if (inner_wire == 4) {
          --open;
        } else if (!SkipValue(in, end, inner_wire, &pos, &value)) {
          return false;
        }
      }
    } else if (wire != 4) {
      if (!SkipValue(in, end, wire, &pos, &value)) return false;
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
