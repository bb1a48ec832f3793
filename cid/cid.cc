#include "cid/cid.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/any_text.h"
#include "multibase/multibase.h"

namespace vune::cid {

namespace {

[[noreturn]] void Abort(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Reads an unsigned varint from the front of data into *value and the number
// of bytes it takes into *n. Input that ends inside the varint (empty input
// included) reads as 0 taking no byte. A varint that does not fit 64 bits is
// an error.
Error ReadUvarint(std::string_view data, uint64_t* value, size_t* n) {
  size_t end = 0;
  while (end < data.size() && (static_cast<unsigned char>(data[end]) & 0x80) != 0) ++end;
  if (end == data.size()) {
    *value = 0;
    *n = 0;
    return Error();
  }
  // The terminating byte is byte end+1 of the varint; the tenth may hold only
  // the top bit of the value.
  if (end >= 10 || (end == 9 && static_cast<unsigned char>(data[end]) > 1)) {
    return Error::New("cid: varint does not fit in 64 bits");
  }
  uint64_t v = 0;
  for (size_t i = 0; i <= end; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(data[i]) & 0x7f) << (7 * i);
  }
  *value = v;
  *n = end + 1;
  return Error();
}

void AppendUvarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

}  // namespace

Cid NewV0(multihash::Multihash mh) { return Cid(0, ProtobufNodeCodec, std::move(mh), std::string()); }

std::string Cid::String() const {
  switch (version_) {
    case 0:
      return hash_.B58String();
    case 1: {
      auto text = multibase::Encode(multibase::Base58BTC, bytes_);
      if (!text.ok()) Abort("should not error with hardcoded mbase: " + text.error().message());
      return std::move(text).value();
    }
    default:
      Abort("not possible to reach this point");
  }
}

std::string Cid::MarshalJSON() const {
  std::string s = "\"";
  s += String();
  s.push_back('"');
  return s;
}

Error Cid::UnmarshalJSON(std::string_view data) {
  if (data.size() < 2) return Error::New("invalid cid json blob");
  auto c = Decode(data.substr(1, data.size() - 2));
  if (!c.ok()) return c.error();
  *this = std::move(c).value();
  return Error();
}

std::map<std::string, std::any> Cid::Loggable() const { return {{"cid", *this}}; }

Result<Cid> Cast(std::string_view data) {
  if (data.size() == 34 && data[0] == 0x12 && data[1] == 0x20) {
    auto mh = multihash::Cast(data);
    if (!mh.ok()) return mh.error();
    return Cid(0, ProtobufNodeCodec, std::move(mh).value(), std::string());
  }
  uint64_t version = 0, codec = 0;
  size_t n = 0;
  if (Error err = ReadUvarint(data, &version, &n)) return err;
  if (version != 0 && version != 1) {
    return Error::Format("invalid cid version number: %" PRIu64, version);
  }
  data.remove_prefix(n);
  if (Error err = ReadUvarint(data, &codec, &n)) return err;
  data.remove_prefix(n);
  auto mh = multihash::Cast(data);
  if (!mh.ok()) return mh.error();
  std::string bytes;
  if (version == 1) {
    // The binary form in its shortest encoding, whatever varint lengths the
    // input used.
    bytes.reserve(2 + 10 + data.size());
    AppendUvarint(&bytes, version);
    AppendUvarint(&bytes, codec);
    bytes.append(data);
  }
  return Cid(version, codec, std::move(mh).value(), std::move(bytes));
}

Result<Cid> Decode(std::string_view text) {
  if (text.size() == 46 && text[0] == 'Q' && text[1] == 'm') {
    auto mh = multihash::FromB58String(text);
    if (!mh.ok()) return mh.error();
    return NewV0(std::move(mh).value());
  }
  auto decoded = multibase::Decode(text);
  if (!decoded.ok()) return decoded.error();
  return Cast(decoded->data);
}

// ---------------------------------------------------------------------------
// Set
//
// Members are packed into an arena as [length byte][binary form]; an
// open-addressing index (linear probing, power-of-two capacity, at most 3/4
// full) holds one 64-bit slot per member: the arena offset plus one in the low
// 40 bits (0 marks an empty slot) and the low 24 bits of the key's hash in the
// high 24 bits, compared before the arena is touched. While the capacity is at
// most 2^24 those bits are also the slot's home position, so growing and
// removing need not re-read keys. Removal shifts later slots back (no
// tombstones) and leaves the entry in the arena as garbage; the arena is
// repacked once garbage outweighs the live entries.
//
// The arena is a list of chunks: 256 bytes doubling up to 1 MiB, then 1 MiB
// each, so that an offset maps to its chunk by arithmetic alone. An entry
// never straddles two chunks.

namespace {

constexpr uint64_t kRefBits = 40;
constexpr uint64_t kRefMask = (uint64_t{1} << kRefBits) - 1;
constexpr uint64_t kTagMask = (uint64_t{1} << 24) - 1;
constexpr uint64_t kMinChunk = 256;
constexpr int kGeoChunks = 13;  // 256 B .. 1 MiB
constexpr uint64_t kBigChunk = kMinChunk << (kGeoChunks - 1);
constexpr uint64_t kGeoSpan = kMinChunk * ((uint64_t{1} << kGeoChunks) - 1);
constexpr size_t kMaxKey = 255;

uint64_t ChunkStart(size_t k) {
  if (k < kGeoChunks) return kMinChunk * ((uint64_t{1} << k) - 1);
  return kGeoSpan + (k - kGeoChunks) * kBigChunk;
}
uint64_t ChunkSize(size_t k) { return k < kGeoChunks ? kMinChunk << k : kBigChunk; }

inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

uint64_t HashKey(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = Rotl((h ^ w) * 0xff51afd7ed558ccdull, 31);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

class Set::Table {
 public:
  size_t len() const { return len_; }

  bool Has(std::string_view key) const {
    if (slots_.empty() || key.size() > kMaxKey) return false;
    return Find(key, HashKey(key)) != kNone;
  }

  // Inserts key; false when it was a member already.
  bool Add(std::string_view key) {
    if (key.size() > kMaxKey) Abort("identifier set: binary form longer than 255 bytes");
    if ((len_ + 1) * 4 > slots_.size() * 3) Grow();
    const uint64_t h = HashKey(key);
    const uint64_t tag = h & kTagMask;
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const uint64_t s = slots_[i];
      if (s == 0) break;
      if ((s >> kRefBits) == tag && KeyAt(s) == key) return false;
    }
    slots_[i] = (tag << kRefBits) | (Append(key) + 1);
    ++len_;
    live_bytes_ += 1 + key.size();
    return true;
  }

  void Remove(std::string_view key) {
    if (slots_.empty() || key.size() > kMaxKey) return;
    size_t i = Find(key, HashKey(key));
    if (i == kNone) return;
    garbage_bytes_ += 1 + key.size();
    live_bytes_ -= 1 + key.size();
    --len_;
    // Shift back every later slot of the run whose home does not lie
    // cyclically in (i, j].
    for (size_t j = (i + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
      const size_t k = Home(slots_[j]);
      const bool stays = (i < j) ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = 0;
    if (garbage_bytes_ > live_bytes_ && garbage_bytes_ > 64 * 1024) Repack();
  }

  // Calls fn for every member's binary form, in slot order.
  template <class F>
  void Scan(F&& fn) const {
    for (uint64_t s : slots_) {
      if (s != 0) fn(KeyAt(s));
    }
  }

  // The packed [length][bytes] entries of every member.
  std::string Packed() const {
    std::string out;
    out.reserve(live_bytes_);
    Scan([&](std::string_view k) {
      out.push_back(static_cast<char>(k.size()));
      out.append(k);
    });
    return out;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  const char* At(uint64_t off) const {
    if (off < kGeoSpan) {
      const uint64_t v = off + kMinChunk;
      const int k = 63 - __builtin_clzll(v) - 8;
      return chunks_[k].get() + (v - (kMinChunk << k));
    }
    const uint64_t rel = off - kGeoSpan;
    return chunks_[kGeoChunks + (rel / kBigChunk)].get() + (rel % kBigChunk);
  }

  std::string_view KeyAt(uint64_t slot) const {
    const char* p = At((slot & kRefMask) - 1);
    return std::string_view(p + 1, static_cast<unsigned char>(p[0]));
  }

  size_t Home(uint64_t slot) const {
    if (mask_ <= kTagMask) return (slot >> kRefBits) & mask_;
    return HashKey(KeyAt(slot)) & mask_;
  }

  size_t Find(std::string_view key, uint64_t h) const {
    const uint64_t tag = h & kTagMask;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint64_t s = slots_[i];
      if (s == 0) return kNone;
      if ((s >> kRefBits) == tag && KeyAt(s) == key) return i;
    }
  }

  // Copies key into the arena; returns its entry's offset.
  uint64_t Append(std::string_view key) {
    const uint64_t need = 1 + key.size();
    if (chunks_.empty() || end_ + need > ChunkStart(chunks_.size() - 1) + ChunkSize(chunks_.size() - 1)) {
      const size_t k = chunks_.size();
      chunks_.emplace_back(new char[ChunkSize(k)]);
      end_ = ChunkStart(k);
    }
    char* p = const_cast<char*>(At(end_));
    p[0] = static_cast<char>(key.size());
    std::memcpy(p + 1, key.data(), key.size());
    const uint64_t off = end_;
    end_ += need;
    return off;
  }

  void Grow() {
    std::vector<uint64_t> old = std::move(slots_);
    const size_t cap = old.empty() ? 8 : old.size() * 2;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    for (uint64_t s : old) {
      if (s == 0) continue;
      size_t i = Home(s);
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  // Moves the live entries into a fresh arena, in slot order.
  void Repack() {
    Table fresh;
    fresh.slots_ = std::move(slots_);
    fresh.mask_ = mask_;
    for (uint64_t& s : fresh.slots_) {
      if (s == 0) continue;
      s = (s & ~kRefMask) | (fresh.Append(KeyAt(s)) + 1);
    }
    fresh.len_ = len_;
    fresh.live_bytes_ = live_bytes_;
    *this = std::move(fresh);
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  uint64_t end_ = 0;  // offset of the next free arena byte
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  size_t len_ = 0;
  size_t live_bytes_ = 0;
  size_t garbage_bytes_ = 0;
};

Set::Set() = default;
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

void Set::Add(const Cid& c) { Visit(c); }

bool Set::HasBytes(std::string_view key) const { return t_ != nullptr && t_->Has(key); }

void Set::Remove(const Cid& c) {
  if (t_ != nullptr) t_->Remove(c.Bytes());
}

size_t Set::Len() const { return t_ == nullptr ? 0 : t_->len(); }

std::vector<Cid> Set::Keys() const {
  std::vector<Cid> out;
  if (t_ == nullptr) return out;
  out.reserve(t_->len());
  t_->Scan([&](std::string_view key) {
    auto c = Cast(key);
    if (c.ok()) out.push_back(std::move(c).value());
  });
  return out;
}

bool Set::Visit(const Cid& c) {
  if (t_ == nullptr) t_ = std::make_unique<Table>();
  return t_->Add(c.Bytes());
}

std::vector<std::string> Set::SnapshotBytes() const {
  std::vector<std::string> out;
  if (t_ == nullptr) return out;
  out.reserve(t_->len());
  t_->Scan([&](std::string_view key) { out.emplace_back(key); });
  return out;
}

void Set::ForEach(const std::function<void(std::string_view key)>& fn) const {
  if (t_ == nullptr) return;
  const std::string packed = t_->Packed();
  for (size_t i = 0; i < packed.size();) {
    const size_t n = static_cast<unsigned char>(packed[i]);
    fn(std::string_view(packed.data() + i + 1, n));
    i += 1 + n;
  }
}

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  multihash::Init();
  multibase::Init();
  // Structured events print an identifier found in a Loggable table as its
  // text form.
  RegisterAnyText(typeid(Cid),
                  [](const std::any& v) { return std::any_cast<const Cid&>(v).String(); });
}

}  // namespace vune::cid
