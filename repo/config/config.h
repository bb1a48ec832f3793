// The repository configuration: the Config record with all its sections, the
// paths that lead to the configuration file, home-directory expansion, and
// the JSON reading and writing rules of that file (the record codec). The
// plain JSON value model used by dotted-key access is in value.h.
//
// Reading (Unmarshal): the first JSON value of the input is decoded; anything
// after it is ignored. Into a Config, keys are matched to field names exactly,
// else without regard to case; unknown keys are ignored; a missing key or a
// null leaves a field as it was (a null list, map or Params is reset to
// "not held"); a value of the wrong JSON type fails the read with a message
// naming the value and the field type. Into a plain map, objects become maps,
// arrays lists, strings text, true/false booleans, null the null value and
// every number a 64-bit float.
//
// Writing (Marshal): two-space indentation, one member or element per line,
// one blank after each colon, {} and [] for empty containers, no final line
// feed. Map members are written in byte order of their names; a Config is
// written in field declaration order. Inside strings "<", ">" and "&" are
// written as \u003c, \u003e and \u0026, U+2028 and U+2029 as escapes, other
// control characters as \n, \r, \t or \u00XX, and invalid UTF-8 as \ufffd.
// Integral numbers are written as plain integers; other numbers as the
// shortest decimal text that reads back as the same value.
//
// `Params` of the datastore section is raw JSON: it is kept as compact JSON
// text re-made from the value as read (member order, duplicate members and
// the text of fractional numbers as written; white space dropped and string
// escapes normalised) and re-indented when the record is written.
//
// Thread safety: every function may be called from any thread; Config and
// Value are plain values (no internal locking).
#ifndef VUNE_REPO_CONFIG_CONFIG_H_
#define VUNE_REPO_CONFIG_CONFIG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "repo/config/value.h"

namespace vune::config {

// A list of text that may be "not held" (written as null) or held and
// possibly empty (written as []).
using StringList = std::optional<std::vector<std::string>>;
// A map from text to list of text that may be "not held" (written as null).
using HeaderMap = std::optional<std::map<std::string, StringList>>;

// Raw JSON text of a field whose content this system does not interpret;
// nullopt when absent or null (written as null).
struct RawJson {
  std::optional<std::string> text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Sections of the record. JSON keys are the field names.
struct Identity {
  std::string PeerID;
  std::string PrivKey;  // left out of written JSON when empty
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Datastore {
  std::string Type;
  std::string Path;
  std::string StorageMax;
  int64_t StorageGCWatermark = 0;
  std::string GCPeriod;
  RawJson Params;
  bool NoSync = false;
  bool HashOnRead = false;
  int64_t BloomFilterSize = 0;
  friend bool operator==(const Datastore&, const Datastore&) = default;
};

struct Addresses {
  StringList Swarm;
  std::string API;
  std::string Gateway;
  friend bool operator==(const Addresses&, const Addresses&) = default;
};

struct Mounts {
  std::string VUNE;
  std::string VUNS;
  bool FuseAllowOther = false;
  friend bool operator==(const Mounts&, const Mounts&) = default;
};

struct MDNS {
  bool Enabled = false;
  int64_t Interval = 0;
  friend bool operator==(const MDNS&, const MDNS&) = default;
};

struct Discovery {
  config::MDNS MDNS;
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

struct Vuns {
  std::string RepublishPeriod;
  std::string RecordLifetime;
  int64_t ResolveCacheSize = 0;
  friend bool operator==(const Vuns&, const Vuns&) = default;
};

struct Tour {
  std::string Last;
  friend bool operator==(const Tour&, const Tour&) = default;
};

struct Gateway {
  HeaderMap HTTPHeaders;
  std::string RootRedirect;
  bool Writable = false;
  StringList PathPrefixes;
  friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct SupernodeClientConfig {
  StringList Servers;
  friend bool operator==(const SupernodeClientConfig&, const SupernodeClientConfig&) = default;
};

struct API {
  HeaderMap HTTPHeaders;
  friend bool operator==(const API&, const API&) = default;
};

struct SwarmConfig {
  StringList AddrFilters;
  friend bool operator==(const SwarmConfig&, const SwarmConfig&) = default;
};

struct Reprovider {
  std::string Interval;
  friend bool operator==(const Reprovider&, const Reprovider&) = default;
};

// The repository configuration record, fields in declaration (written) order.
// The zero value (default-constructed) is what an empty object reads as.
struct Config {
  config::Identity Identity;
  config::Datastore Datastore;
  config::Addresses Addresses;
  config::Mounts Mounts;
  config::Discovery Discovery;
  config::Vuns Vuns;
  StringList Bootstrap;
  config::Tour Tour;
  config::Gateway Gateway;
  SupernodeClientConfig SupernodeRouting;
  config::API API;
  SwarmConfig Swarm;
  config::Reprovider Reprovider;
  friend bool operator==(const Config&, const Config&) = default;
};

// Environment variable naming the repository root.
inline constexpr std::string_view kEnvDir = "VUNE_PATH";
// Name of the repository directory under the home directory.
inline constexpr std::string_view kDefaultPathName = ".vune";
// Default repository root, before home-directory expansion.
inline constexpr std::string_view kDefaultPathRoot = "~/.vune";
// Name of the configuration file in the root.
inline constexpr std::string_view kDefaultConfigFile = "config";

// "invalid peer address"; made at start-up, returned by nothing here.
const Error& ErrInvalidPeerAddr();

// The repository root from the environment: VUNE_PATH unchanged when
// non-empty (no "~" expansion), else "~/.vune" with "~" expanded. Fails only
// with the home-directory expansion's error.
Result<std::string> PathRoot();

// configroot joined with extension (joined and cleaned); an empty configroot
// is replaced by PathRoot() first, whose error is returned.
Result<std::string> Path(std::string_view configroot, std::string_view extension);

// Path(configroot, "config").
Result<std::string> Filename(std::string_view configroot);

// The value as indented JSON (format above). Fails only for a number that is
// not finite ("json: cannot encode number NaN"); the output is then discarded.
Result<std::string> Marshal(const Value& v);
// The record as indented JSON in field declaration order. Fails only when
// Datastore.Params holds text that is not one valid JSON value.
Result<std::string> Marshal(const Config& cfg);

// Decodes the first JSON value of data into *cfg (rules above). Fields the
// input does not set keep their values, so callers pass a zero record. On
// failure *cfg may be partly filled. Returns the reader's error (not
// wrapped).
Error Unmarshal(std::string_view data, Config* cfg);
// Decodes the first JSON value of data, which must be an object or null, into
// *m: its members are added (replacing entries of the same name); a null adds
// nothing. Returns the reader's error (not wrapped).
Error Unmarshal(std::string_view data, Map* m);

// A new record from a map of the file's shape: the map is encoded as JSON
// (an encoding error is returned unchanged) and read into a zero Config; a
// read failure gives "Failure to decode config: %s".
Result<Config> FromMap(const Map& m);

// A new map of the file's shape from the record: encoded (an encoding error
// is returned unchanged) and read back into a map; a read failure gives
// "Failure to decode config: %s". Every section becomes a key; PrivKey only
// when non-empty.
Result<Map> ToMap(const Config& cfg);

// Home-directory expansion: a path that is empty or does not begin with "~"
// comes back unchanged; "~" followed by a character other than "/" or "\"
// fails with "cannot expand user-specific home dir"; otherwise the home
// directory joined with the rest after the "~". The home directory is
// HOMEDRIVE followed by HOMEPATH when both are non-empty, else USERPROFILE,
// else HOME, else the user database entry of the real user id; when none
// gives one, fails with "HOMEDRIVE, HOMEPATH, and USERPROFILE are blank".
Result<std::string> ExpandHome(std::string_view path);

// Start-up: runs the start-ups of log, halvex-crypto and halvex-peer, then
// makes ErrInvalidPeerAddr and the logger "config". Idempotent; called
// before any other thread runs.
void Init();

}  // namespace vune::config

#endif  // VUNE_REPO_CONFIG_CONFIG_H_
