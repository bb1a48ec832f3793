// The wire messages of a stored DAG node, PBNode and its embedded PBLinks,
// with their own coder.
//
// A node's identifier is the hash of exactly the bytes this coder writes, so
// its output order is part of the format: a PBNode writes its links (field 2)
// before its data (field 1), and each message writes its unknown fields back
// unchanged after the known ones.
//
//   PBLink: Hash  = 1, bytes   (key 0x0a)     PBNode: Data  = 1, bytes  (0x0a)
//           Name  = 2, text    (key 0x12)             Links = 2, PBLink (0x12),
//           Tsize = 3, varint  (key 0x18)                     repeated
//
// Absent and present-but-empty fields are distinct: a present empty field is
// written as its key and a zero length, an absent one not at all. Decoded
// records own all their bytes (nothing refers to the input), and callers may
// move the strings out of them.
//
// Records are plain values without locks: one thread at a time per record.
// This package registers nothing with the Protocol Buffers runtime.
#ifndef VUNE_MERKLEDAG_PB_MERKLEDAG_H_
#define VUNE_MERKLEDAG_PB_MERKLEDAG_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vune::merkledag::pb {

// The coder both messages share; M is PBLink or PBNode, the only two
// instantiations (made in merkledag.cc). Each message's own fields, errors
// and text forms are described with the message.
template <class M>
class Message {
 public:
  // The exact length of the encoding.
  size_t Size() const;

  // A new buffer of exactly Size() bytes holding the encoding. Sized first,
  // allocated once. Never fails.
  Result<std::string> Marshal() const;

  // Writes the encoding at buf, which must have room for Size() bytes, and
  // returns the number of bytes written. Never fails.
  Result<size_t> MarshalTo(char* buf) const;

  // Decodes `in` into this record as it stands (see each message for what
  // merges); callers pass a fresh record. The record does not refer to `in`
  // afterwards. Errors: "unexpected EOF" (truncated input, a length past the
  // end or negative), "proto: wrong wireType = N for field F" for a known
  // field F of the wrong wire type, "proto: illegal wireType N" for an
  // unknown field of wire type 6 or 7. On failure the fields decoded so far
  // stay in the record; callers discard it.
  Error Unmarshal(std::string_view in);

  // Makes every field absent (no links) and drops the unknown bytes.
  void Reset();

  // Marks the record as a protocol-buffers message; does nothing.
  void ProtoMessage() const {}

  // A one-line form for logs and tests (see each message); absent fields
  // print nil, bytes print as their decimal values in brackets.
  std::string String() const;

  // A source-like form: the qualified type name and every field as a C++
  // literal of its type (absent ones as std::nullopt).
  std::string SourceString() const;
};

// One link of a node. Unmarshal replaces the fields it finds and appends the
// unknown bytes; its errors name the fields Hash, Name and Tsize. String():
// "&PBLink{Hash:*[1 2],Name:*a,Tsize:*5,XXX_unrecognized:[],}".
class PBLink : public Message<PBLink> {
 public:
  // No field present; or every field given in declaration order.
  PBLink() = default;
  PBLink(std::optional<std::string> hash, std::optional<std::string> name,
         std::optional<uint64_t> tsize, std::string unrecognized)
      : Hash(std::move(hash)),
        Name(std::move(name)),
        Tsize(tsize),
        XXX_unrecognized(std::move(unrecognized)) {}

  std::optional<std::string> Hash;
  std::optional<std::string> Name;
  std::optional<uint64_t> Tsize;
  // The raw bytes of every unknown field met while decoding, in input order;
  // empty when there were none.
  std::string XXX_unrecognized;
};

// A DAG node message. Encoded as every link in list order, then Data, then
// the unknown bytes. Unmarshal reads the input in one pass: links are
// appended (each decoded from its range of the input, its error passed on),
// Data is replaced when found, unknown bytes are appended; its errors name
// the fields Data and Links. String():
// "&PBNode{Links:[L1 L2],Data:*[8 1],XXX_unrecognized:[],}", each link in its
// own String form.
class PBNode : public Message<PBNode> {
 public:
  // No links, no field present; or every field given in declaration order.
  PBNode() = default;
  PBNode(std::vector<PBLink> links, std::optional<std::string> data, std::string unrecognized)
      : Links(std::move(links)), Data(std::move(data)), XXX_unrecognized(std::move(unrecognized)) {}

  std::vector<PBLink> Links;
  std::optional<std::string> Data;
  std::string XXX_unrecognized;  // as in PBLink
};

extern template class Message<PBLink>;
extern template class Message<PBNode>;

// The text forms of a record that may be null ("nil" for null).
std::string String(const PBLink* link);
std::string String(const PBNode* node);
std::string SourceString(const PBLink* link);
std::string SourceString(const PBNode* node);

// Makes the values of the wire layer this package uses; runs once at start-up
// (idempotent). Registers nothing.
void Init();

}  // namespace vune::merkledag::pb

#endif  // VUNE_MERKLEDAG_PB_MERKLEDAG_H_
