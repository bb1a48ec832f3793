// What the two identifier targets check of every identifier that parsed: its
// binary and text forms are the ones the format gives, and both parse back to
// an equal identifier where the format promises it.
#ifndef VUNE_FUZZ_CID_COMMON_H_
#define VUNE_FUZZ_CID_COMMON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base58/base58.h"
#include "cid/cid.h"
#include "fuzz/check.h"
#include "multihash/multihash.h"

namespace vune::fuzz {

inline void AppendUvarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

inline bool IsV0Sha256(std::string_view b) {
  return b.size() == 34 && b[0] == 0x12 && b[1] == 0x20;
}

inline void CheckParsedCid(const cid::Cid& c) {
  FUZZ_CHECK(c.defined());
  FUZZ_CHECK(c.version() == 0 || c.version() == 1);
  const std::string& mh = c.hash().bytes();
  auto valid = multihash::Cast(mh);
  FUZZ_CHECK_MSG(valid.ok(), Hex(mh));
  FUZZ_CHECK(c.KeyString() == c.Bytes());
  auto reparsed = cid::Cast(c.Bytes());

  if (c.version() == 1) {
    std::string want;
    AppendUvarint(&want, 1);
    AppendUvarint(&want, c.codec());
    want += mh;
    FUZZ_CHECK_MSG(c.Bytes() == want, Hex(c.Bytes()) + " != " + Hex(want));
    FUZZ_CHECK(c.String() == "z" + base58::Encode(want));
    FUZZ_CHECK_MSG(reparsed.ok() && *reparsed == c, Hex(c.Bytes()));
    auto decoded = cid::Decode(c.String());
    FUZZ_CHECK_MSG(decoded.ok() && *decoded == c, c.String());
  } else {
    // The binary form is the multihash alone; it parses back to the same
    // identifier only where the codec is implied, for a SHA2-256 multihash.
    FUZZ_CHECK(c.Bytes() == mh);
    FUZZ_CHECK(c.String() == base58::Encode(mh));
    if (IsV0Sha256(mh)) {
      cid::Cid implied = cid::NewV0(c.hash());
      FUZZ_CHECK(reparsed.ok() && *reparsed == implied);
      auto decoded = cid::Decode(c.String());
      FUZZ_CHECK_MSG(decoded.ok() && *decoded == implied, c.String());
    }
  }

  // JSON: the text form in quotes, read back to an equal identifier.
  std::string json = c.MarshalJSON();
  FUZZ_CHECK(json == "\"" + c.String() + "\"");
  cid::Cid back;
  Error err = back.UnmarshalJSON(json);
  if (c.version() == 1 || IsV0Sha256(mh)) {
    cid::Cid want = c.version() == 1 ? c : cid::NewV0(c.hash());
    FUZZ_CHECK_MSG(!err && back == want, json);
  }

  // Set membership is by binary form.
  cid::Set set;
  FUZZ_CHECK(set.Visit(c));
  FUZZ_CHECK(!set.Visit(c));
  FUZZ_CHECK(set.Has(c) && set.HasBytes(c.Bytes()) && set.Len() == 1);
  // Keys parses each member back with Cast and leaves out what it rejects.
  std::vector<cid::Cid> keys = set.Keys();
  FUZZ_CHECK(keys.size() == (reparsed.ok() ? 1u : 0u));
  if (reparsed.ok()) FUZZ_CHECK(keys[0] == *reparsed);
  // A scan visits the member once, even when fn removes it and adds it back.
  size_t visits = 0;
  set.ForEach([&](std::string_view k) {
    FUZZ_CHECK(k == c.Bytes());
    ++visits;
    set.Remove(c);
    FUZZ_CHECK(!set.Has(c));
    FUZZ_CHECK(set.Visit(c));
  });
  FUZZ_CHECK(visits == 1 && set.Len() == 1 && set.Has(c));
  set.Remove(c);
  FUZZ_CHECK(set.Len() == 0 && !set.Has(c));
}

}  // namespace vune::fuzz

#endif  // VUNE_FUZZ_CID_COMMON_H_
