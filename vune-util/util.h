// Small utilities shared by the identifier and repository packages.
#ifndef VUNE_VUNE_UTIL_UTIL_H_
#define VUNE_VUNE_UTIL_UTIL_H_

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"
#include "multihash/multihash.h"

namespace vune::util {

// Process-wide flag, false at start and set by nothing in the tool; when true,
// a block made with a given identifier is re-hashed and checked.
extern std::atomic<bool> Debug;

// The SHA2-256 multihash (34 bytes: 0x12, 0x20, digest) of data. Aborts the
// process with "multihash failed to hash using SHA2_256." should the digest
// fail, which it cannot with this code and length. Thread-safe.
multihash::Multihash Hash(std::string_view data);

// Reports whether an entry exists at path, without following a final symbolic
// link (lstat). False only when the system says the entry does not exist; a
// dangling link or any other failure (permission denied) counts as existing.
bool FileExists(const std::string& path);

// Error values that no other package returns.
const Error& ErrNotImplemented();    // "Error: not implemented yet."
const Error& ErrTimeout();           // "Error: Call timed out."
const Error& ErrSearchIncomplete();  // "Error: Search Incomplete."

// Makes the package's values; runs once at start-up (idempotent).
void Init();

}  // namespace vune::util

#endif  // VUNE_VUNE_UTIL_UTIL_H_
