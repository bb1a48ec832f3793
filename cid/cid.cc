#include "cid/cid.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <new>
#include <utility>

#include "base/abort.h"
#include "base/any_text.h"
#include "base/init_once.h"
#include "base/scope_guard.h"
#include "multibase/multibase.h"

namespace vune::cid {

namespace {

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

Cid NewV0(multihash::Multihash mh) {
  return Cid(0, ProtobufNodeCodec, std::move(mh), std::string());
}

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

Result<Cid> CastOwned(std::string&& data) {
  if (data.size() == 34 && data[0] == 0x12 && data[1] == 0x20) {
    auto mh = multihash::Cast(std::move(data));
    if (!mh.ok()) return mh.error();
    return Cid(0, ProtobufNodeCodec, std::move(mh).value(), std::string());
  }
  return Cast(std::string_view(data));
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
// Members live in an arena as entries [header][key bytes]: the header's top
// two bits are the entry's state (live, dead, or pending: removed during the
// running scan before the scan reached it), its low six bits the key's length;
// a key of 63 bytes or more puts 63 there and its length in a second header
// byte. A 34-byte key thus takes 35 bytes. Entries are only ever appended;
// removal marks the entry, and the arena is compacted in place once dead
// entries outweigh live ones and no scan runs.
//
// The arena is a list of chunks: 512 bytes doubling up to 4 MiB, then 4 MiB
// each, so that an offset maps to its chunk by arithmetic alone, growing the
// arena copies nothing, and the smallest chunk holds the longest entry. An
// entry never straddles two chunks. Large chunks are mapped from the system,
// so the untouched end of the last one takes no memory.
//
// The index over the live entries is open addressing with groups of twelve
// slots per 64-byte line: twelve control bytes (empty, deleted, or seven bits
// of the key's hash), four padding bytes that match nothing, and twelve 4-byte
// arena offsets, so a probe reads one line before it compares a key. A key's
// home group comes from the high bits of its hash; probing goes on to the next
// group until one with an empty slot. At most 11/12 of the slots are used
// (deleted ones included); then the index is rebuilt for 1.5 times the live
// members. A rebuild reads the arena, not the old index, so the old index is
// freed before the new one is made: growing never holds two indexes. Once the
// arena passes 4 GiB the offsets no longer fit 4 bytes and the index is
// rebuilt with 8-byte offsets.
//
// ForEach walks the arena in order up to the end it had at the call. Entries
// appended later lie beyond that end; a member removed ahead of the scan is
// marked pending instead of dead, visited all the same, and then marked dead.
// Nothing moves while a scan runs: a compaction that falls due waits for the
// end of the scan.

namespace {

// Entry header.
constexpr unsigned kLive = 0x00;
constexpr unsigned kDead = 0x40;
constexpr unsigned kPending = 0x80;
constexpr unsigned kStateBits = 0xc0;
constexpr unsigned kLengthBits = 0x3f;
constexpr size_t kLongKey = 63;  // this long or longer: the length has a byte of its own
constexpr size_t kMaxKey = 255;
// The longest binary form of a valid identifier: version 1 (one byte), a
// 64-bit codec (ten bytes) and a multihash of at most 129 bytes.
static_assert(1 + 10 + 129 <= kMaxKey, "a valid identifier must fit an entry");

constexpr size_t EntrySize(size_t key_size) { return (key_size >= kLongKey ? 2 : 1) + key_size; }

// Arena chunks.
constexpr int kMinChunkLog = 9;
constexpr uint64_t kMinChunk = uint64_t{1} << kMinChunkLog;
constexpr int kGeoChunks = 14;  // 512 B .. 4 MiB
constexpr uint64_t kBigChunk = kMinChunk << (kGeoChunks - 1);
constexpr uint64_t kGeoSpan = kMinChunk * ((uint64_t{1} << kGeoChunks) - 1);
static_assert(EntrySize(kMaxKey) <= kMinChunk, "every entry fits the smallest chunk");

constexpr uint64_t ChunkStart(size_t k) {
  if (k < kGeoChunks) return kMinChunk * ((uint64_t{1} << k) - 1);
  return kGeoSpan + (k - kGeoChunks) * kBigChunk;
}
constexpr uint64_t ChunkSize(size_t k) { return k < kGeoChunks ? kMinChunk << k : kBigChunk; }

// Dead bytes that are not worth a compaction, however few the live ones.
constexpr size_t kCompactFloor = 64 * 1024;

// Index groups.
constexpr size_t kGroupSlots = 12;
constexpr uint8_t kEmpty = 0x80;
constexpr uint8_t kDeleted = 0xfe;
constexpr uint8_t kPad = 0xff;
constexpr uint64_t kLsbs = 0x0101010101010101ull;
constexpr uint64_t kMsbs = 0x8080808080808080ull;

template <class Ref>
struct alignas(64) Group {
  uint8_t ctrl[16];  // kGroupSlots control bytes, then kPad
  Ref ref[kGroupSlots];
};
static_assert(sizeof(Group<uint32_t>) == 64, "a narrow group is one cache line");

// Slots a table of `groups` groups may use before it is rebuilt: eleven of
// each twelve.
constexpr size_t UsableSlots(size_t groups) { return groups * (kGroupSlots - 1); }
// Groups for n members with room for half as many again.
constexpr size_t GroupsFor(size_t n) { return (3 * n + 21) / 22; }
static_assert(UsableSlots(GroupsFor(1)) > 1 && UsableSlots(GroupsFor(1000)) >= 1500);

// The control bytes as two words, byte i of the group in bits 8i..8i+7.
struct CtrlWords {
  uint64_t w[2];
};

CtrlWords LoadCtrl(const uint8_t* ctrl) {
  CtrlWords c;
  std::memcpy(c.w, ctrl, 16);
  if constexpr (std::endian::native == std::endian::big) {
    c.w[0] = __builtin_bswap64(c.w[0]);
    c.w[1] = __builtin_bswap64(c.w[1]);
  }
  return c;
}

// The top bit of each byte whose value may be h2. A byte holding h2 is always
// marked; a byte just above a marked one may be marked falsely (the caller
// compares the key). Bytes with their top bit set never are.
inline uint64_t MatchWord(uint64_t w, uint8_t h2) {
  const uint64_t x = w ^ (kLsbs * h2);
  return (x - kLsbs) & ~x & kMsbs;
}
// The top bit of each kEmpty byte.
inline uint64_t EmptyWord(uint64_t w) { return w & ~(w << 1) & kMsbs; }
// The top bit of each kEmpty or kDeleted byte.
inline uint64_t FreeWord(uint64_t w) { return w & ~(w << 7) & kMsbs; }

inline size_t LowestByte(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) / 8; }

inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// Two lanes of multiply-rotate over 16-byte steps (half the dependency chain
// of one lane), the last bytes read as one word, then a 64-bit finalizer.
uint64_t HashKey(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t a = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  uint64_t b = 0x6A09E667F3BCC909ull;
  while (n >= 16) {
    uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    a = Rotl((a ^ w0) * 0xff51afd7ed558ccdull, 31);
    b = Rotl((b ^ w1) * 0xc4ceb9fe1a85ec53ull, 29);
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    a = Rotl((a ^ w) * 0xff51afd7ed558ccdull, 31);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    if (key.size() >= 8) {
      // The word that ends with the key, its bytes already hashed shifted out.
      std::memcpy(&w, p + n - 8, 8);
      if constexpr (std::endian::native == std::endian::little) {
        w >>= 8 * (8 - n);
      } else {
        w <<= 8 * (8 - n);
      }
    } else {
      std::memcpy(&w, p, n);
    }
    b = (b ^ w) * 0xc4ceb9fe1a85ec53ull;
  }
  uint64_t h = a ^ Rotl(b, 27);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// The control byte of a key: the low seven bits of its hash.
inline uint8_t H2(uint64_t h) { return static_cast<uint8_t>(h & 0x7f); }

// AddressSanitizer watches the bounds of heap blocks only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif
#else
constexpr bool kMapLargeBlocks = true;
#endif

// Memory for arena chunks and indexes, aligned for a group. Blocks of
// kMapMin bytes or more are mapped from the system directly, so that freeing
// one returns its pages at once, whatever thresholds the allocator has come to
// use: an index freed before its successor is made then truly makes room for
// it. Throws std::bad_alloc, as new does, when there is no memory.
class Block {
 public:
  static constexpr size_t kMapMin = kMapLargeBlocks ? 128 * 1024 : ~size_t{0};

  Block() = default;
  explicit Block(size_t size) : size_(size) {
    if (size >= kMapMin) {
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      p_ = static_cast<char*>(p);
    } else {
      p_ = static_cast<char*>(::operator new (size, std::align_val_t{64}));
    }
  }
  ~Block() { Free(); }
  Block(Block&& o) noexcept : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      Free();
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  char* data() const { return p_; }

 private:
  void Free() {
    if (p_ == nullptr) return;
    if (size_ >= kMapMin) {
      munmap(p_, size_);
    } else {
      ::operator delete (p_, std::align_val_t{64});
    }
    p_ = nullptr;
  }

  char* p_ = nullptr;
  size_t size_ = 0;
};

// Arena offsets at or past this end need 8-byte index offsets.
uint64_t narrow_arena_end = uint64_t{1} << 32;

}  // namespace

void SetNarrowArenaLimitForTest(uint64_t limit) {
  narrow_arena_end = limit == 0 ? uint64_t{1} << 32 : std::min(limit, uint64_t{1} << 32);
}

class Set::Table {
 public:
  Table() : narrow_end_(narrow_arena_end) {}

  size_t len() const { return len_; }

  bool Has(std::string_view key) const {
    if (groups_ == 0 || key.size() > kMaxKey) return false;
    const uint64_t h = HashKey(key);
    return wide_ ? Find<uint64_t>(key, h).found() : Find<uint32_t>(key, h).found();
  }

  // Inserts key; false when it was a member already.
  bool Add(std::string_view key) {
    if (key.size() > kMaxKey) Abort("identifier set: binary form longer than 255 bytes");
    const uint64_t h = HashKey(key);
    if (groups_ != 0 && (wide_ ? Find<uint64_t>(key, h) : Find<uint32_t>(key, h)).found())
      return false;
    const uint64_t off = Append(key);
    ++len_;
    live_bytes_ += EntrySize(key.size());
    if (growth_left_ == 0 || (!wide_ && end_ > narrow_end_)) {
      Rebuild();  // indexes the new entry with the others
    } else if (wide_) {
      Insert<uint64_t>(off, h);
    } else {
      Insert<uint32_t>(off, h);
    }
    return true;
  }

  // Removes key if it is a member.
  void Remove(std::string_view key) {
    if (groups_ == 0 || key.size() > kMaxKey) return;
    const uint64_t h = HashKey(key);
    const uint64_t off = wide_ ? Erase<uint64_t>(key, h) : Erase<uint32_t>(key, h);
    if (off == kNoEntry) return;
    // An entry the running scan has still to reach stays in its snapshot.
    const bool ahead = scanning_ && off >= cursor_ && off < scan_end_;
    SetState(At(off), ahead ? kPending : kDead);
    --len_;
    live_bytes_ -= EntrySize(key.size());
    dead_bytes_ += EntrySize(key.size());
    if (!scanning_) MaybeCompact();
  }

  // Calls fn(key) for every live entry, in arena order. fn must not change
  // the table.
  template <class F>
  void ForLive(F&& fn) const {
    for (const Chunk& c : chunks_) {
      const char* base = c.data.data();
      for (size_t pos = 0; pos < c.used;) {
        const EntryView e = ReadEntry(base + pos);
        if (e.state == kLive) fn(e.key);
        pos += e.size;
      }
    }
  }

  // Calls fn(key) for every member at the call, in arena order, while fn may
  // add and remove members. Aborts when a scan of this table is running.
  void Scan(const std::function<void(std::string_view key)>& fn) {
    if (scanning_) Abort("identifier set: ForEach called inside a ForEach of the same set");
    scanning_ = true;
    scan_end_ = end_;
    cursor_ = 0;
    // Should fn throw, the pending entries left behind are marked dead, so
    // that they leave the snapshots to come.
    ScopeGuard on_throw([this] {
      DropPending();
      scanning_ = false;
    });
    // Chunks made during the scan lie past scan_end_.
    const size_t chunks = chunks_.size();
    for (size_t k = 0; k < chunks; ++k) {
      const uint64_t start = ChunkStart(k);
      if (start >= scan_end_) break;
      // fn may append chunks (chunks_ then moves) but never moves a chunk's
      // bytes, and appends to this chunk only past scan_end_.
      char* base = chunks_[k].data.data();
      const uint64_t limit = std::min<uint64_t>(chunks_[k].used, scan_end_ - start);
      for (uint64_t pos = 0; pos < limit;) {
        char* header = base + pos;
        const EntryView e = ReadEntry(header);
        pos += e.size;
        cursor_ = start + pos;
        if (e.state == kDead) continue;
        if (e.state == kPending) SetState(header, kDead);
        fn(e.key);
      }
    }
    // A compaction that fell due during the scan runs now.
    scanning_ = false;
    MaybeCompact();
    on_throw.Dismiss();
  }

 private:
  static constexpr uint64_t kNoEntry = ~uint64_t{0};
  static constexpr size_t kNone = ~size_t{0};

  struct Chunk {
    Block data;
    uint32_t used = 0;  // bytes of entries from the chunk's start
  };

  struct EntryView {
    unsigned state;
    std::string_view key;
    size_t size;  // header and key
  };

  struct SlotRef {
    size_t group = kNone;
    size_t slot = 0;
    bool found() const { return group != kNone; }
  };

  static EntryView ReadEntry(const char* p) {
    const unsigned h = static_cast<unsigned char>(p[0]);
    size_t n = h & kLengthBits;
    size_t header = 1;
    if (n == kLongKey) {
      n = static_cast<unsigned char>(p[1]);
      header = 2;
    }
    return EntryView{h & kStateBits, std::string_view(p + header, n), header + n};
  }

  static void SetState(char* header, unsigned state) {
    *header = static_cast<char>((static_cast<unsigned char>(*header) & ~kStateBits) | state);
  }

  char* At(uint64_t off) const {
    if (off < kGeoSpan) {
      const uint64_t v = off + kMinChunk;
      const int k = 63 - std::countl_zero(v) - kMinChunkLog;
      return chunks_[k].data.data() + (v - (kMinChunk << k));
    }
    const uint64_t rel = off - kGeoSpan;
    return chunks_[kGeoChunks + rel / kBigChunk].data.data() + rel % kBigChunk;
  }

  std::string_view KeyAt(uint64_t off) const { return ReadEntry(At(off)).key; }

  size_t Home(uint64_t h) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * groups_) >> 64);
  }
  size_t Next(size_t g) const { return g + 1 == groups_ ? 0 : g + 1; }

  template <class Ref>
  Group<Ref>* Groups() const {
    return reinterpret_cast<Group<Ref>*>(index_.data());
  }

  template <class Ref>
  SlotRef Find(std::string_view key, uint64_t h) const {
    const Group<Ref>* groups = Groups<Ref>();
    const uint8_t h2 = H2(h);
    size_t g = Home(h);
    for (size_t probed = 0; probed < groups_; ++probed, g = Next(g)) {
      const Group<Ref>& gr = groups[g];
      const CtrlWords c = LoadCtrl(gr.ctrl);
      for (size_t half = 0; half < 2; ++half) {
        for (uint64_t m = MatchWord(c.w[half], h2); m != 0; m &= m - 1) {
          const size_t i = half * 8 + LowestByte(m);
          if (KeyAt(gr.ref[i]) == key) return SlotRef{g, i};
        }
      }
      if ((EmptyWord(c.w[0]) | EmptyWord(c.w[1])) != 0) break;
    }
    return SlotRef{};
  }

  // Indexes the entry at off, whose key hashes to h and is not indexed yet.
  // The caller has checked that a slot may be used.
  template <class Ref>
  void Insert(uint64_t off, uint64_t h) {
    Group<Ref>* groups = Groups<Ref>();
    for (size_t g = Home(h);; g = Next(g)) {
      Group<Ref>& gr = groups[g];
      const CtrlWords c = LoadCtrl(gr.ctrl);
      const uint64_t free0 = FreeWord(c.w[0]);
      const uint64_t free = free0 != 0 ? free0 : FreeWord(c.w[1]);
      if (free == 0) continue;
      const size_t i = (free0 != 0 ? 0 : 8) + LowestByte(free);
      if (sizeof(Ref) < sizeof(uint64_t) && off >= narrow_end_)
        Abort("identifier set: arena offset too wide");
      if (gr.ctrl[i] == kEmpty) --growth_left_;
      gr.ctrl[i] = H2(h);
      gr.ref[i] = static_cast<Ref>(off);
      return;
    }
  }

  // Drops key from the index; returns its entry's offset, or kNoEntry.
  template <class Ref>
  uint64_t Erase(std::string_view key, uint64_t h) {
    const SlotRef s = Find<Ref>(key, h);
    if (!s.found()) return kNoEntry;
    Group<Ref>& gr = Groups<Ref>()[s.group];
    // A group with an empty slot ends every probe that reaches it, so no key
    // lies beyond it on account of it: its slot may become empty again.
    // Otherwise a later key may have probed past this group, and the slot
    // stays in use as deleted.
    const CtrlWords c = LoadCtrl(gr.ctrl);
    if ((EmptyWord(c.w[0]) | EmptyWord(c.w[1])) != 0) {
      gr.ctrl[s.slot] = kEmpty;
      ++growth_left_;
    } else {
      gr.ctrl[s.slot] = kDeleted;
    }
    return gr.ref[s.slot];
  }

  // Copies key to the end of the arena; returns its entry's offset.
  uint64_t Append(std::string_view key) {
    const size_t need = EntrySize(key.size());
    if (chunks_.empty() || chunks_.back().used + need > ChunkSize(chunks_.size() - 1)) {
      chunks_.push_back(Chunk{Block(ChunkSize(chunks_.size())), 0});
    }
    Chunk& c = chunks_.back();
    char* p = c.data.data() + c.used;
    if (key.size() >= kLongKey) {
      p[0] = static_cast<char>(kLive | kLongKey);
      p[1] = static_cast<char>(key.size());
      std::memcpy(p + 2, key.data(), key.size());
    } else {
      p[0] = static_cast<char>(kLive | key.size());
      std::memcpy(p + 1, key.data(), key.size());
    }
    const uint64_t off = ChunkStart(chunks_.size() - 1) + c.used;
    c.used += static_cast<uint32_t>(need);
    end_ = off + need;
    return off;
  }

  // Makes a fresh index for the live entries, with room for half as many
  // again, and with offsets as wide as the arena needs. The old index goes
  // first.
  void Rebuild() {
    index_ = Block();
    groups_ = 0;
    growth_left_ = 0;
    wide_ = end_ > narrow_end_;
    if (len_ == 0) return;
    if (wide_) {
      Fill<uint64_t>();
    } else {
      Fill<uint32_t>();
    }
  }

  template <class Ref>
  void Fill() {
    const size_t n = GroupsFor(len_);
    index_ = Block(n * sizeof(Group<Ref>));
    Group<Ref>* store = Groups<Ref>();
    for (size_t g = 0; g < n; ++g) {
      std::memset(store[g].ctrl, kEmpty, kGroupSlots);
      std::memset(store[g].ctrl + kGroupSlots, kPad, sizeof store[g].ctrl - kGroupSlots);
    }
    groups_ = n;
    growth_left_ = UsableSlots(n);
    // Entries are hashed a batch at a time and their home groups fetched
    // ahead, so that the inserts do not wait on the index line by line.
    constexpr size_t kBatch = 16;
    struct Ready {
      uint64_t off, h;
    } batch[kBatch];
    size_t ready = 0;
    for (size_t k = 0; k < chunks_.size(); ++k) {
      const char* base = chunks_[k].data.data();
      for (size_t pos = 0; pos < chunks_[k].used;) {
        const EntryView e = ReadEntry(base + pos);
        if (e.state == kLive) {
          const uint64_t h = HashKey(e.key);
          __builtin_prefetch(&store[Home(h)], 1);
          batch[ready++] = Ready{ChunkStart(k) + pos, h};
          if (ready == kBatch) {
            for (const Ready& r : batch) Insert<Ref>(r.off, r.h);
            ready = 0;
          }
        }
        pos += e.size;
      }
    }
    for (size_t i = 0; i < ready; ++i) Insert<Ref>(batch[i].off, batch[i].h);
  }

  void MaybeCompact() {
    if (dead_bytes_ > live_bytes_ && dead_bytes_ > kCompactFloor) Compact();
  }

  // Slides the live entries down over the dead ones, frees the chunks left
  // empty and reindexes. Works in place and frees the index first, so it
  // never needs more memory than the set already holds.
  void Compact() {
    index_ = Block();
    groups_ = 0;
    size_t wk = 0;      // chunk written to
    uint64_t wpos = 0;  // its next free byte
    for (size_t k = 0; k < chunks_.size(); ++k) {
      char* base = chunks_[k].data.data();
      for (size_t pos = 0; pos < chunks_[k].used;) {
        const EntryView e = ReadEntry(base + pos);
        if (e.state == kLive) {
          // The entry fits chunk k, and chunks grow, so it fits a chunk at
          // most k; written bytes never pass the ones read.
          while (wpos + e.size > ChunkSize(wk)) {
            chunks_[wk].used = static_cast<uint32_t>(wpos);
            ++wk;
            wpos = 0;
          }
          std::memmove(chunks_[wk].data.data() + wpos, base + pos, e.size);
          wpos += e.size;
        }
        pos += e.size;
      }
    }
    if (len_ == 0) {
      chunks_.clear();
      end_ = 0;
    } else {
      chunks_[wk].used = static_cast<uint32_t>(wpos);
      chunks_.resize(wk + 1);
      end_ = ChunkStart(wk) + wpos;
    }
    chunks_.shrink_to_fit();
    dead_bytes_ = 0;
    Rebuild();
  }

  // After a scan left early: the pending entries it did not reach are dead.
  void DropPending() {
    for (size_t k = 0; k < chunks_.size(); ++k) {
      const uint64_t start = ChunkStart(k);
      if (start >= scan_end_) break;
      char* base = chunks_[k].data.data();
      for (size_t pos = 0; pos < chunks_[k].used && start + pos < scan_end_;) {
        const EntryView e = ReadEntry(base + pos);
        if (e.state == kPending) SetState(base + pos, kDead);
        pos += e.size;
      }
    }
  }

  const uint64_t narrow_end_;  // an arena end past this needs wide offsets
  std::vector<Chunk> chunks_;
  uint64_t end_ = 0;  // offset of the next free arena byte
  Block index_;       // groups_ groups of Group<uint32_t>, or of Group<uint64_t> when wide_
  bool wide_ = false;
  size_t groups_ = 0;
  size_t growth_left_ = 0;  // empty slots that may still be used
  size_t len_ = 0;
  size_t live_bytes_ = 0;
  size_t dead_bytes_ = 0;  // dead and pending entries
  bool scanning_ = false;
  uint64_t scan_end_ = 0;  // the arena end when the running scan began
  uint64_t cursor_ = 0;    // the running scan has passed every entry before this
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
  t_->ForLive([&](std::string_view key) {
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
  t_->ForLive([&](std::string_view key) { out.emplace_back(key); });
  return out;
}

void Set::ForEach(const std::function<void(std::string_view key)>& fn) const {
  if (t_ != nullptr) t_->Scan(fn);
}

void Init() {
  static InitOnce once;
  once.Run([] {
    multihash::Init();
    multibase::Init();
    // Structured events print an identifier found in a Loggable table as its
    // text form.
    RegisterAnyText(typeid(Cid),
                    [](const std::any& v) { return std::any_cast<const Cid&>(v).String(); });
  });
}

}  // namespace vune::cid
