// Dotted-key access to a configuration held as a plain map ("Identity.PeerID"
// names the entry PeerID of the map under Identity).
//
// Keys are split at every "."; an empty part stays a part. Neither operation
// takes a lock: callers guard the map.
#ifndef VUNE_REPO_COMMON_COMMON_H_
#define VUNE_REPO_COMMON_COMMON_H_

#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "repo/config/config.h"

namespace vune::common {

// A copy of the value at key in m (it may be null). Fails with
// "%s key is not a map" when a step lands on a value that is not a map, and
// with "%s key has no attributes" when a part is missing; %s is the parts
// before the failing one joined with "." (empty for the first part).
Result<config::Value> MapGetKV(const config::Map& m, std::string_view key);

// Sets the value at key in *m, making an empty map for every missing or null
// entry on the way; entries already on the way are never replaced otherwise.
// Fails with "%s key is not a map" (as above) when a step lands on a value
// that is not a map; *m then keeps the maps made before the failing step.
Error MapSetKV(config::Map* m, std::string_view key, config::Value value);

}  // namespace vune::common

#endif  // VUNE_REPO_COMMON_COMMON_H_
