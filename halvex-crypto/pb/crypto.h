// Peer key messages: the key-type enumeration `KeyType`.
//
// The schema is crypto.proto (package crypto.pb); the code generated from it
// registers the enumeration with the Protocol Buffers runtime as
// "crypto.pb.KeyType", so that the runtime can print and parse its names.
// Nothing in this tool reads a key.
//
// The name tables are built by Init(), read-only afterwards and may then be
// read from any thread.
#ifndef VUNE_HALVEX_CRYPTO_PB_CRYPTO_H_
#define VUNE_HALVEX_CRYPTO_PB_CRYPTO_H_

#include <cstdint>
#include <map>
#include <string>

namespace vune::crypto::pb {

enum KeyType : int32_t {
  KeyType_RSA = 0,
  KeyType_Ed25519 = 1,
};

// Number to name (0 "RSA", 1 "Ed25519") and name to number. Empty before
// Init().
const std::map<int32_t, std::string>& KeyType_name();
const std::map<std::string, int32_t>& KeyType_value();

// Start-up: registers the enumeration with the Protocol Buffers runtime as
// "crypto.pb.KeyType" (the process ends with a message on standard error
// should the runtime not hold it under that name), then fills the two name
// tables from the registered values. Idempotent; called before any other
// thread runs.
void Init();

}  // namespace vune::crypto::pb

#endif  // VUNE_HALVEX_CRYPTO_PB_CRYPTO_H_
