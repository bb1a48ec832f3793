// Peer keys. Nothing in this tool reads or makes a key; the package only
// makes its error value at start-up, after the key messages' start-up.
#ifndef VUNE_HALVEX_CRYPTO_CRYPTO_H_
#define VUNE_HALVEX_CRYPTO_CRYPTO_H_

#include "base/error.h"

namespace vune::crypto {

// "invalid or unsupported key type"; made at start-up, returned by nothing
// here.
const Error& ErrBadKeyType();

// Start-up: runs crypto::pb::Init(), then makes ErrBadKeyType. Idempotent;
// called before any other thread runs.
void Init();

}  // namespace vune::crypto

#endif  // VUNE_HALVEX_CRYPTO_CRYPTO_H_
