// Multihash: a self-describing digest.
//
// Byte format: one byte hash-function code, one byte digest length, then the
// digest. A valid multihash is 3 to 129 bytes long, its length byte equals its
// total length minus 2, and its code is either application-specific
// (0x00..0x0f) or one of the codes in Codes().
//
// A Multihash value can only be made by Cast, FromB58String or Sum. Those of
// Cast and FromB58String always hold valid bytes; Sum wraps whatever digest
// length it is asked for (length 0 gives two bytes, which Cast rejects). The
// default value is the empty multihash that failed operations hand back.
//
// Thread safety: Multihash is an immutable value; every function here is a
// pure function of its arguments and of tables made by Init(), and may be
// called from any thread without locking.
#ifndef VUNE_MULTIHASH_MULTIHASH_H_
#define VUNE_MULTIHASH_MULTIHASH_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vune::multihash {

// Hash-function codes.
inline constexpr int64_t SHA1 = 0x11;
inline constexpr int64_t SHA2_256 = 0x12;
inline constexpr int64_t SHA2_512 = 0x13;
inline constexpr int64_t SHA3 = 0x14;
inline constexpr int64_t BLAKE2B = 0x40;
inline constexpr int64_t BLAKE2S = 0x41;

class Multihash {
 public:
  // The empty multihash.
  Multihash() = default;

  // The bytes: code, length, digest. Empty for the empty multihash.
  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

  // Base58 text of all the bytes.
  std::string B58String() const;
  // Lower-case hexadecimal of all the bytes, two digits a byte.
  std::string HexString() const;
  // Same as HexString().
  std::string String() const { return HexString(); }

  friend bool operator==(const Multihash& a, const Multihash& b) { return a.bytes_ == b.bytes_; }

 private:
  friend Result<Multihash> Cast(std::string_view bytes);
  friend Result<Multihash> Cast(std::string&& bytes);
  friend Result<Multihash> Sum(std::string_view data, int64_t code, int64_t length);
  explicit Multihash(std::string bytes) : bytes_(std::move(bytes)) {}

  std::string bytes_;
};

// Validates bytes as a multihash. On success the result holds exactly the
// input bytes (nothing is re-encoded); on failure the error is ErrTooShort,
// ErrTooLong, an ErrInconsistentLen error or ErrUnknownCode (checked in that
// order). Never aborts. The rvalue overload takes the caller's buffer over
// without copying it; the const char* overload (which reads up to the first
// NUL) only settles overload resolution for literals.
Result<Multihash> Cast(std::string_view bytes);
Result<Multihash> Cast(std::string&& bytes);
inline Result<Multihash> Cast(const char* bytes) { return Cast(std::string_view(bytes)); }

// Base58-decodes text, then Casts the bytes. Text that is not base58 decodes
// to nothing and fails with ErrTooShort. Never aborts.
Result<Multihash> FromB58String(std::string_view text);

// Digests data with the function named by code and wraps the first `length`
// digest bytes (a negative length asks for the code's default length).
// Errors: "invalid multihash code %d" for a code that is not valid,
// ErrSumNotSupported for a valid code without a digest function (0x00..0x0f,
// blake2b, blake2s), "no default length for code %d", an error for a length
// larger than the digest, ErrLenNotSupported for a length above 127.
Result<Multihash> Sum(std::string_view data, int64_t code, int64_t length);

// The parsed view of a multihash built while Cast checks its input; carried
// by an ErrInconsistentLen error.
struct DecodedMultihash {
  int64_t Code = 0;
  std::string Name;  // name of the code in Codes(); empty when it has none
  int64_t Length = 0;
  std::string Digest;  // every byte after the first two
};

// Payload of the error Cast returns when the length byte does not match the
// input length. Its text is "multihash length inconsistent: &{CODE NAME LEN
// [DIGEST BYTES]}", code, length and digest bytes in decimal. Reach it with
// err.As<multihash::ErrInconsistentLen>().
class ErrInconsistentLen : public ErrorRep {
 public:
  explicit ErrInconsistentLen(DecodedMultihash dm);
  const DecodedMultihash dm;
};

// Code tables (read-only after Init()): code to name, name to code, code to
// default digest length.
const std::map<int64_t, std::string>& Codes();
const std::map<std::string, int64_t>& Names();
const std::map<int64_t, int64_t>& DefaultLengths();

// Sentinel errors, compared by identity.
const Error& ErrUnknownCode();      // "unknown multihash code"
const Error& ErrTooShort();         // "multihash too short. must be > 3 bytes"
const Error& ErrTooLong();          // "multihash too long. must be < 129 bytes"
const Error& ErrLenNotSupported();  // "multihash does not yet support digests longer than 127 bytes"
const Error& ErrSumNotSupported();  // "Function not implemented. Complain to lib maintainer."

// Makes the code tables and error values; runs once at start-up (idempotent).
void Init();

}  // namespace vune::multihash

#endif  // VUNE_MULTIHASH_MULTIHASH_H_
