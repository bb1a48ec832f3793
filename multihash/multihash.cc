/*
 * Checks, wraps and computes digests that carry their own code and length. Outside bytes go
 * through Check by way of Cast, while Sum builds its bytes itself after testing the code and
 * length, and so does not call Check. Both share ValidCode for the codes and the maps built from
 * one row table. Init() makes those maps and the error values ahead of use.
 */
#include "multihash/multihash.h"

#include <openssl/evp.h>

#include <cinttypes>

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "base58/base58.h"

namespace vune::multihash {

VUNE_DEFINE_ERROR(ErrUnknownCode, "unknown multihash code")
VUNE_DEFINE_ERROR(ErrTooShort, "multihash too short. must be > 3 bytes")
VUNE_DEFINE_ERROR(ErrTooLong, "multihash too long. must be < 129 bytes")
VUNE_DEFINE_ERROR(ErrLenNotSupported, "multihash does not yet support digests longer than 127 bytes")
VUNE_DEFINE_ERROR(ErrSumNotSupported, "Function not implemented. Complain to lib maintainer.")

namespace {

struct Row {
  int64_t code;
  const char* name;
  int64_t default_length;
};

// The three maps are built from these rows, but ValidCode is a separate switch: a code added here
// needs a case there too, or Cast and Sum refuse it.
constexpr Row kRows[] = {
    {SHA1, "sha1", 20},     {SHA2_256, "sha2-256", 32}, {SHA2_512, "sha2-512", 64},
    {SHA3, "sha3", 64},     {BLAKE2B, "blake2b", 64},   {BLAKE2S, "blake2s", 32},
};

// A code is valid when application-specific (0x00..0x0f) or in the table.
// Kept as a switch so that Cast does no map lookup.
bool ValidCode(int64_t code) {
  if (code >= 0 && code <= 0x0f) return true;
  switch (code) {
    case SHA1:
    case SHA2_256:
    case SHA2_512:
    case SHA3:
    case BLAKE2B:
    case BLAKE2S:
      return true;
    default:
      return false;
  }
}

std::string FormatDecoded(const DecodedMultihash& dm) {
  std::string s = StringPrintf("&{%" PRId64 " %s %" PRId64 " [", dm.Code, dm.Name.c_str(), dm.Length);
  for (size_t i = 0; i < dm.Digest.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(static_cast<unsigned char>(dm.Digest[i]));
  }
  s += "]}";
  return s;
}

// Checks bytes as a multihash; no error means valid.
Error Check(std::string_view b) {
  // The lower bound also makes b[0] and b[1] readable and keeps b.size() - 2 below from wrapping.
  if (b.size() < 3) return ErrTooShort();
  if (b.size() > 129) return ErrTooLong();
  const auto code = static_cast<unsigned char>(b[0]);
  const auto length = static_cast<unsigned char>(b[1]);
  // A 34-byte input must have length byte 32. This runs before the code test, so an input with
  // both wrong reports its length; dm.Name stays empty if the code has no name.
  if (length != b.size() - 2) {
    DecodedMultihash dm;
    dm.Code = code;
    auto it = Codes().find(code);
    if (it != Codes().end()) dm.Name = it->second;
    dm.Length = length;
    dm.Digest.assign(b.substr(2));
    return Error::FromRep(std::make_shared<const ErrInconsistentLen>(std::move(dm)));
  }
  if (!ValidCode(code)) return ErrUnknownCode();
  return Error();
}

const EVP_MD* DigestFor(int64_t code) {
  switch (code) {
    case SHA1:
      return EVP_sha1();
    case SHA2_256:
      return EVP_sha256();
    case SHA2_512:
      return EVP_sha512();
    case SHA3:
      return EVP_sha3_512();
    // Valid codes without a function here, such as BLAKE2B or 0x05, end up as null, which Sum
    // turns into ErrSumNotSupported.
    default:
      return nullptr;
  }
}

}  // namespace

// The base class is initialised before dm, so the text is made from d before d is moved away.
ErrInconsistentLen::ErrInconsistentLen(DecodedMultihash d)
    : ErrorRep("multihash length inconsistent: " + FormatDecoded(d)), dm(std::move(d)) {}

const std::map<int64_t, std::string>& Codes() {
  // Built on the first call and never deleted, so the reference stays usable even while static
  // objects are destroyed at exit; Names() and DefaultLengths() do the same.
  static const auto* m = [] {
    auto* t = new std::map<int64_t, std::string>;
    for (const Row& r : kRows) t->emplace(r.code, r.name);
    return t;
  }();
  return *m;
}

const std::map<std::string, int64_t>& Names() {
  static const auto* m = [] {
    auto* t = new std::map<std::string, int64_t>;
    for (const Row& r : kRows) t->emplace(r.name, r.code);
    return t;
  }();
  return *m;
}

const std::map<int64_t, int64_t>& DefaultLengths() {
  static const auto* m = [] {
    auto* t = new std::map<int64_t, int64_t>;
    for (const Row& r : kRows) t->emplace(r.code, r.default_length);
    return t;
  }();
  return *m;
}

std::string Multihash::B58String() const { return base58::Encode(bytes_); }

std::string Multihash::HexString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(bytes_.size() * 2, '\0');
  for (size_t i = 0; i < bytes_.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes_[i]);
    s[2 * i] = kHex[b >> 4];
    s[2 * i + 1] = kHex[b & 0x0f];
  }
  return s;
}

Result<Multihash> Cast(std::string_view bytes) {
  if (Error err = Check(bytes)) return err;
  return Multihash(std::string(bytes));
}

Result<Multihash> Cast(std::string&& bytes) {
  // The bytes are moved only once the check has passed, so on failure the caller's string keeps
  // its contents.
  if (Error err = Check(bytes)) return err;
  return Multihash(std::move(bytes));
}

Result<Multihash> FromB58String(std::string_view text) { return Cast(base58::Decode(text)); }

Result<Multihash> Sum(std::string_view data, int64_t code, int64_t length) {
  if (!ValidCode(code)) return Error::Format("invalid multihash code %" PRId64, code);
  const EVP_MD* md = DigestFor(code);
  if (md == nullptr) return ErrSumNotSupported();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digest_len, md, nullptr) != 1) {
    return Error::Format("multihash: computing the %s digest failed", Codes().at(code).c_str());
  }
  // Zero is not negative and is kept as asked; -1 with SHA2_256 becomes 32.
  if (length < 0) {
    auto it = DefaultLengths().find(code);
    if (it == DefaultLengths().end()) return Error::Format("no default length for code %" PRId64, code);
    length = it->second;
  }
  // Shorter than the digest is allowed: SHA2_256 with length 20 keeps the first 20 of 32 bytes and
  // gives 22 in all, while 33 fails here.
  if (length > static_cast<int64_t>(digest_len)) {
    return Error::Format("multihash: length %" PRId64 " exceeds the %u-byte digest", length, digest_len);
  }
  // Wrapping: the code was checked above; the length must fit one byte below 128.
  if (length > 127) return ErrLenNotSupported();
  std::string b;
  b.reserve(2 + static_cast<size_t>(length));
  // Valid codes go no higher than 0x41, so the cast to one byte loses nothing.
  b.push_back(static_cast<char>(code));
  b.push_back(static_cast<char>(length));
  b.append(reinterpret_cast<const char*>(digest), static_cast<size_t>(length));
  return Multihash(std::move(b));
}

void Init() {
  static InitOnce once;
  once.Run([] {
    base58::Init();
    ErrUnknownCode();
    ErrTooShort();
    ErrTooLong();
    ErrLenNotSupported();
    ErrSumNotSupported();
    Codes();
    Names();
    DefaultLengths();
  });
}

}  // namespace vune::multihash
