// Legacy key: the raw bytes of a multihash held as text, shown in base58.
//
// Not a datastore key. Two keys are equal when their bytes are. The pinner
// uses it to compare link multihashes byte for byte and to show a multihash
// in one message.
//
// Thread safety: a Key is a value; only UnmarshalJSON changes the key it is
// called on.
#ifndef VUNE_KEY_KEY_H_
#define VUNE_KEY_KEY_H_

#include <any>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vune::key {

class Key {
 public:
  Key() = default;
  explicit Key(std::string bytes) : bytes_(std::move(bytes)) {}

  // The raw bytes.
  const std::string& bytes() const { return bytes_; }

  // Both are the base58 text of the bytes (B58KeyEncode).
  std::string B58String() const;
  std::string String() const { return B58String(); }

  // The base58 text as a JSON string. Never fails.
  std::string MarshalJSON() const;
  // Reads a JSON string, base58-decodes it and stores the result. A JSON
  // reader error is returned as it is (the key unchanged). When the decode is
  // empty while the string has more than 2 characters (it was not base58),
  // the key is left empty and the error is "Key.UnmarshalJSON: invalid b58
  // string: [b0 b1 ...]", the raw input bytes in decimal.
  Error UnmarshalJSON(std::string_view data);

  // A one-entry table: "key" to the key's text form.
  std::map<std::string, std::any> Loggable() const;

  friend bool operator==(const Key& a, const Key& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string bytes_;
};

// Base58 text of the key's bytes.
std::string B58KeyEncode(const Key& k);

}  // namespace vune::key

#endif  // VUNE_KEY_KEY_H_
