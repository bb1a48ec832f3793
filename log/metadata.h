// Loggable tables of structured events.
//
// A loggable value has a Loggable() method returning a table from text to a
// value of any kind, held here as a JSON object. Metadata and LoggableMap are
// such tables that are loggable themselves. A cancellation context may carry
// a Metadata (MetadataFromContext), which every structured event made with
// that context merges first. All functions are pure and safe from any
// thread.
#ifndef VUNE_LOG_METADATA_H_
#define VUNE_LOG_METADATA_H_

#include <time.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "chan/context.h"

namespace vune::log {

// A table from text to a value of any kind; Loggable() returns itself.
struct Metadata {
  nlohmann::json fields = nlohmann::json::object();
  const nlohmann::json& Loggable() const { return fields; }
};

// The same kind of table; used for the "duration" entry of finishing events.
struct LoggableMap {
  nlohmann::json fields = nlohmann::json::object();
  const nlohmann::json& Loggable() const { return fields; }
};

// A new table: every entry of b, then every entry (k, v) of a, where v
// replaces b's entry unless both values are maps, which are merged the same
// way (b's as the base). Neither input changes.
Metadata DeepMerge(const Metadata& b, const Metadata& a);

// The value as a table when it is a map (a JSON object); else the error
// "is not a map".
Result<Metadata> Metadatify(const nlohmann::json& value);

// The Metadata that ctx (or an ancestor) carries under the log package's own
// key; else the error "context contains no metadata". Nothing in the tool
// stores one, so every context of the tool has none.
Result<Metadata> MetadataFromContext(const chan::ContextPtr& ctx);

// Test hook: a child of parent that carries m under the log package's key.
chan::ContextPtr ContextWithMetadataForTest(chan::ContextPtr parent, Metadata m);

// The time in UTC as "YYYY-MM-DDTHH:MM:SS", then "." and the fraction of a
// second with trailing zeros removed (nothing when the fraction is zero),
// then "Z".
std::string FormatRFC3339(const struct timespec& t);

}  // namespace vune::log

#endif  // VUNE_LOG_METADATA_H_
