// Content identifiers and identifier sets.
//
// A Cid names a block: a version (0 or 1), a codec that says how the block's
// bytes are read, and the Multihash of the bytes.
//
// Binary form (Bytes): version 0 is the multihash alone (the codec is not
// written); version 1 is unsigned varint version, unsigned varint codec, then
// the multihash. Text form (String): version 0 is the base58 text of the
// multihash; version 1 is "z" followed by the base58 text of the binary form.
//
// Identifiers are made only by Cast (binary form), Decode (text form) and
// NewV0 (the direct form every producer in the system uses). The default
// value is the absent identifier: defined() is false, Bytes() is empty.
//
// Thread safety: a Cid is an immutable value (only UnmarshalJSON overwrites
// the value it is called on) and may be used from any thread. A Set has no
// lock: one thread at a time may use it.
#ifndef VUNE_CID_CID_H_
#define VUNE_CID_CID_H_

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "multihash/multihash.h"

namespace vune::cid {

// Codec of a protocol-buffers DAG node: the only codec the system writes.
inline constexpr uint64_t ProtobufNodeCodec = 0x70;

class Cid {
 public:
  // The absent identifier.
  Cid() = default;

  // False only for the absent identifier.
  bool defined() const { return !hash_.empty(); }

  uint64_t version() const { return version_; }
  uint64_t codec() const { return codec_; }
  const multihash::Multihash& hash() const { return hash_; }

  // The binary form. For version 0 this is the multihash's own buffer; for
  // version 1 it is kept with the identifier, so neither form is rebuilt.
  const std::string& Bytes() const { return version_ == 0 ? hash_.bytes() : bytes_; }
  // The binary form as a text, byte for byte (the same bytes as Bytes()).
  const std::string& KeyString() const { return Bytes(); }
  // The text form: base58 of the multihash (version 0) or "z" and the base58
  // of the binary form (version 1).
  std::string String() const;

  // Same version, same codec and byte-equal multihashes.
  bool Equals(const Cid& other) const {
    return version_ == other.version_ && codec_ == other.codec_ && hash_ == other.hash_;
  }
  friend bool operator==(const Cid& a, const Cid& b) { return a.Equals(b); }

  // The text form between double quotes. Never fails.
  std::string MarshalJSON() const;
  // Input shorter than 2 bytes: "invalid cid json blob". Otherwise drops the
  // first and last byte unseen, Decodes the rest and returns its error
  // unchanged; on success this identifier takes the decoded value. On failure
  // this identifier is left unchanged.
  Error UnmarshalJSON(std::string_view data);

  // A one-entry table: "cid" to this identifier.
  std::map<std::string, std::any> Loggable() const;

 private:
  friend Cid NewV0(multihash::Multihash mh);
  friend Result<Cid> Cast(std::string_view data);
  friend Result<Cid> CastOwned(std::string&& data);
// As Cast, taking the bytes: a version-0 form keeps them as its multihash's
// buffer instead of copying them.
Result<Cid> CastOwned(std::string&& data);
  Cid(uint64_t version, uint64_t codec, multihash::Multihash mh, std::string bytes)
      : version_(version), codec_(codec), hash_(std::move(mh)), bytes_(std::move(bytes)) {}

  uint64_t version_ = 0;
  uint64_t codec_ = 0;
  multihash::Multihash hash_;
  std::string bytes_;  // version-1 binary form; empty for version 0
};

// The identifier {version 0, ProtobufNodeCodec, mh}.
Cid NewV0(multihash::Multihash mh);

// Binary form to identifier. Exactly 34 bytes beginning 0x12 0x20 give
// {0, ProtobufNodeCodec, the bytes}; anything else is read as varint version,
// varint codec, multihash (a leading varint 0 gives version 0 with whatever
// codec follows). Errors: "invalid cid version number: %d", a varint that
// overflows 64 bits, or the multihash's Cast error unchanged. Never aborts.
Result<Cid> Cast(std::string_view data);
// As Cast, taking the bytes: a version-0 form keeps them as its multihash's
// buffer instead of copying them.
Result<Cid> CastOwned(std::string&& data);

// Text form to identifier. A 46-character text beginning "Qm" is read as
// base58 of a version-0 multihash (codec ProtobufNodeCodec); anything else is
// multibase-decoded (only "z" is accepted, else ErrUnsupportedEncoding) and
// Cast. Errors of the steps are returned unchanged. Never aborts.
Result<Cid> Decode(std::string_view text);

// An unordered set of identifiers keyed by their binary form. The version-0
// and version-1 identifiers of one block are two members; two version-0
// identifiers with the same multihash are one member whatever their codecs.
//
// Members are stored as their binary form only, each behind a one-byte header
// (two bytes for forms of 63 bytes or more) in an arena that grows in chunks
// and is never copied to grow, with an index of 4-byte arena offsets (8-byte
// once the arena passes 4 GiB) about 61 to 92% full: about 41 to 44 bytes a
// member for 34-byte keys. Growing the index frees the old one before it
// makes the new one. Removed members leave dead bytes in the arena until
// they outweigh the live ones; the arena is then compacted in place, never
// while a ForEach runs. Lookups copy nothing; nothing is allocated per member.
//
// Not thread-safe: one thread at a time changes the set (ForEach counts as a
// change); Has, HasBytes, Len, Keys and SnapshotBytes only read it.
class Set {
 public:
  Set();
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Inserts c's binary form; an existing member stays as it is. Aborts on a
  // binary form longer than 255 bytes, which no valid identifier has (the
  // longest is 140).
  void Add(const Cid& c);
  // Whether c's binary form is a member.
  bool Has(const Cid& c) const { return HasBytes(c.Bytes()); }
  // Whether the binary form `key` is a member.
  bool HasBytes(std::string_view key) const;
  // Removes c; removing a non-member does nothing.
  void Remove(const Cid& c);
  // Number of members.
  size_t Len() const;
  // Every member parsed back with Cast, in no fixed order; members that Cast
  // rejects (a version-0 SHA-1 multihash, for instance) are left out.
  std::vector<Cid> Keys() const;
  // If c is a member, false; otherwise adds it and returns true.
  bool Visit(const Cid& c);

  // Copies of the binary forms of every member, in no fixed order.
  std::vector<std::string> SnapshotBytes() const;
  // Calls fn once with the binary form of every member of a snapshot taken at
  // the call, in no fixed order, without copying the members. fn may change
  // this set: a member it removes that the walk has not reached yet is still
  // visited (the snapshot holds it); a member it adds is not visited. The
  // view passed to fn is valid during that call only. Calling ForEach on this
  // set from inside fn is a programming error and aborts the process; Keys,
  // SnapshotBytes and the lookups may be called from fn and see the set as it
  // is. Compaction that falls due while the walk runs waits for its end. If
  // fn throws, the walk ends there and the set stays as fn left it.
  void ForEach(const std::function<void(std::string_view key)>& fn) const;

 private:
  class Table;
  std::unique_ptr<Table> t_;
};

// Test hook: sets made after the call use 8-byte index offsets once their
// arena passes `limit` bytes rather than 4 GiB (0 restores 4 GiB).
void SetNarrowArenaLimitForTest(uint64_t limit);

// Runs the start-up of the packages used, and registers the identifier's text
// form for values held in a std::any ("base/any_text.h"). Runs once.
void Init();

}  // namespace vune::cid

#endif  // VUNE_CID_CID_H_
