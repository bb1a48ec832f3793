#include "repo/fsrepo/fsrepo.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/no_destructor.h"
#include "base/path.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "datastore/syncmount/syncmount.h"
#include "ds-flatfs/flatfs.h"
#include "ds-leveldb/leveldb.h"
#include "ds-measure/measure.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "repo/common/common.h"
#include "repo/dir/dir.h"
#include "repo/fsrepo/migrations/migrations.h"
#include "repo/fsrepo/serialize/serialize.h"
#include "repo/path/path.h"
#include "repo/vuneaddr/vuneaddr.h"
#include "vune-util/util.h"

namespace vune::fsrepo {

namespace {

const log::EventLogger* logger = nullptr;

// The page that explains how to run the repository migration tool.
#define VUNE_MIGRATION_PAGE "https://docs.vune.io/repo/migrations"

constexpr const char kMigrationInstructions[] =
    "See " VUNE_MIGRATION_PAGE
    "\nSorry for the inconvenience. In the future, these will run automatically.";

constexpr const char kProgramTooLowMessage[] =
    "Your programs version (%lld) is lower than your repos (%lld).\n"
    "Please update vune to a version that supports the existing repo, or run\n"
    "a migration in reverse.\n\nSee " VUNE_MIGRATION_PAGE " for details.";

// Kept with the other messages of the package; no operation uses it.
[[maybe_unused]] constexpr const char kIncorrectRepoFmt[] =
    "Repo has incorrect version: %s\nProgram version is: %s\n"
    "Please run the vune migration tool before continuing.\n";

// Guards the open road and the accessors of every repository record.
std::mutex& PackageLock() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}

// The registry of opened roots, keyed by the path text as given to Open.
repo::OnlyOne& OnlyOne() {
  static NoDestructor<repo::OnlyOne> only_one;
  return *only_one;
}

// The name a repository's old location would have: the first ".vune" of the
// root replaced by ".kestrum".
std::string OldLocation(const std::string& root) {
  std::string old = root;
  size_t at = old.find(".vune");
  if (at != std::string::npos) old.replace(at, 5, ".kestrum");
  return old;
}

bool ConfigIsInitialized(const std::string& root) {
  return util::FileExists(JoinPath(root, config::kDefaultConfigFile));
}

// The measuring wrapper prefix of the outer layer.
std::string MetricsPrefix(const std::string& id) { return "fsrepo." + id + ".datastore"; }

// The configuration file under root: its name and what it holds now.
struct ConfigFile {
  std::string name;
  config::Map content;
};

Result<ConfigFile> ReadConfigMap(const std::string& root) {
  Result<std::string> name = config::Filename(root);
  if (!name.ok()) return name.error();
  ConfigFile file{std::move(name).value(), {}};
  if (Error err = serialize::ReadConfigFile(file.name, &file.content)) return err;
  return file;
}

// Whether next may replace old, a value the configuration file holds: an
// old boolean, text or integer takes only a value of its own kind; any other
// old value (a number read from the file, a list, a map or null) takes
// anything.
bool FitsOldType(const config::Value& old, const config::Value& next) {
  using Kind = config::Value::Kind;
  switch (old.kind()) {
    case Kind::kBool:
    case Kind::kString:
    case Kind::kInt:
      return next.kind() == old.kind();
    default:
      return true;
  }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!AllDigits(digits)) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether s is a decimal floating-point text: an optional sign, digits with
// an optional point (at least one digit), an optional exponent; or an
// optional sign and a word for infinity or NaN.
bool IsFloatText(std::string_view s) {
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  for (std::string_view word : {"inf", "infinity", "nan"}) {
    if (EqualsIgnoringCase(rest, word)) return true;
  }
  size_t i = 0, digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    return AllDigits(rest.substr(i));
  }
  return i == rest.size();
}

// A floating-point text whose value lies within the range of a 32-bit
// float, rounded to 32-bit precision. The words for infinity and NaN give
// those values.
std::optional<float> ParseFloat32(const std::string& s) {
  if (!IsFloatText(s)) return std::nullopt;
  // Read in the C locale, whatever the process's locale is.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  float f = ::strtof_l(s.c_str(), &end, c_locale);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Above the largest finite float: out of range. A value too small for a
  // float rounds towards zero and is kept.
  if (std::isinf(f) && errno == ERANGE) return std::nullopt;
  return f;
}

// The value a text takes when it sets a key the file does not hold yet: a
// boolean word, else a decimal integer, else a 32-bit floating-point
// number (held as a 64-bit float), else the text itself.
config::Value ConvertNewText(const std::string& s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  if (std::optional<int64_t> i = ParseInt64(s)) return *i;
  if (std::optional<float> f = ParseFloat32(s)) return static_cast<double>(*f);
  return s;
}

// The bytes taken by the tree at root: the sizes the file system reports
// for every entry, directories included, found by a walk in lexical order
// that does not follow links and starts with root itself. An entry whose
// status cannot be read, or a directory that cannot be listed, is logged at
// debug level and adds nothing more; the walk goes on.
uint64_t DiskUsage(const std::string& root) {
  uint64_t sum = 0;
  // Paths still to visit, the next one last.
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      VLOG_DEBUG(*logger, Error::Sys("lstat", path, errno));
      continue;
    }
    sum += static_cast<uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) continue;

    // O_NOFOLLOW: a directory replaced by a link since the lstat is not
    // followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
    if (dir == nullptr) {
      VLOG_DEBUG(*logger, Error::Sys("open", path, errno));
      continue;
    }
    fd.release();  // the directory stream owns it now
    std::vector<std::string> names;
    int list_errno = 0;
    while (true) {
      errno = 0;
      const struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        list_errno = errno;
        break;
      }
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    if (list_errno != 0) {
      VLOG_DEBUG(*logger, Error::Sys("readdir", path, list_errno));
      continue;
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    // Joined without cleaning, so that a ".." in root is resolved by the
    // file system rather than by the text.
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) pending.push_back(prefix + name);
  }
  return sum;
}

}  // namespace

VUNE_DEFINE_ERROR(ErrNoVersion,
                  std::string("no version file found, please run 0-to-1 migration tool.\n") +
                      kMigrationInstructions)
VUNE_DEFINE_ERROR(ErrOldRepo,
                  std::string("vune repo found in old '~/.kestrum' location, please run "
                              "migration tool.\n") +
                      kMigrationInstructions)
VUNE_DEFINE_ERROR(ErrNeedMigration, "vune repo needs migration.")

Result<std::string> BestKnownPath() {
  std::string path(config::kDefaultPathRoot);
  const char* env = std::getenv(std::string(config::kEnvDir).c_str());
  if (env != nullptr && *env != '\0') path = env;
  return config::ExpandHome(path);
}

// The open road, under the package mutex.
Result<std::shared_ptr<repo::Repo>> OpenRoad(const std::string& repo_path) {
  std::lock_guard<std::mutex> l(PackageLock());

  Result<std::string> root = config::ExpandHome(CleanPath(repo_path));
  if (!root.ok()) return root.error();
  auto r = std::make_shared<FSRepo>(FSRepo::Passkey(), std::move(root).value());
  const std::string& path = r->path_;

  if (!ConfigIsInitialized(path)) {
    if (ConfigIsInitialized(OldLocation(path))) return ErrOldRepo();
    return Error::FromRep(std::make_shared<const NoRepoError>(path));
  }

  Result<std::shared_ptr<lock::Closer>> held = lock::Lock(path);
  if (!held.ok()) return held.error();
  r->lockfile_ = std::move(held).value();
  // Every way out from here on but success releases the lock again; the
  // release's own error would hide the reason of the failure and is dropped.
  bool keep_locked = false;
  struct Unlock {
    const bool& keep;
    lock::Closer& lockfile;
    ~Unlock() {
      if (!keep) (void)lockfile.Close();
    }
  } unlock{keep_locked, *r->lockfile_};

  Result<int64_t> version = migrations::RepoPath(path).Version();
  if (!version.ok()) {
    const Error& err = version.error();
    if (err.As<migrations::VersionFileNotFound>() != nullptr || err.SysErrno() == ENOENT) {
      return ErrNoVersion();
    }
    return err;
  }
  if (*version < kRepoVersion) return ErrNeedMigration();
  if (*version > kRepoVersion) {
    return Error::Format(kProgramTooLowMessage, static_cast<long long>(kRepoVersion),
                         static_cast<long long>(*version));
  }

  if (Error err = dir::Writable(path)) return err;

  Result<std::string> cfg_file = config::Filename(path);
  if (!cfg_file.ok()) return cfg_file.error();
  Result<config::Config> cfg = serialize::Load(*cfg_file);
  if (!cfg.ok()) return cfg.error();
  r->config_ = std::make_shared<config::Config>(std::move(cfg).value());

  if (Error err = r->OpenDatastore()) return err;

  keep_locked = true;
  return std::shared_ptr<repo::Repo>(std::move(r));
}

Result<std::shared_ptr<repo::Repo>> Open(const std::string& repo_path) {
  return OnlyOne().Open(repo_path, [&repo_path] { return OpenRoad(repo_path); });
}

std::string FSRepo::MetricsId() const {
  if (!config_->Identity.PeerID.empty()) return config_->Identity.PeerID;
  return StringPrintf("uninitialized_%p", static_cast<const void*>(this));
}

Error FSRepo::OpenDatastore() {
  const std::string& type = config_->Datastore.Type;
  if (!type.empty() && type != "default" && type != "leveldb") {
    return Error::Format("unknown datastore type: %s", type.c_str());
  }
  // A measuring name that is taken would make the wrapper abort; it is taken
  // only while another repository with the same peer id is open, which is
  // refused here, before anything is opened.
  const std::string outer = MetricsPrefix(MetricsId());
  for (const std::string& name : {outer, outer + ".blocks", outer + ".leveldb"}) {
    if (metrics::Registry::Default().FindHistogram(name + ".Put.latency") != nullptr) {
      return Error::Format("datastore metrics name %s is taken by another open repository",
                           name.c_str());
    }
  }
  Result<std::shared_ptr<repo::Datastore>> mount = OpenDefaultDatastore();
  if (!mount.ok()) return mount.error();
  ds_ = *mount;
  ds_ = repo::AsDatastore(measure::New(outer, *mount));
  return Error();
}

Result<std::shared_ptr<repo::Datastore>> FSRepo::OpenDefaultDatastore() {
  dsleveldb::Options opts;
  opts.compression = leveldb::kNoCompression;
  Result<std::shared_ptr<dsleveldb::Datastore>> ldb =
      dsleveldb::NewDatastore(JoinPath(path_, "datastore"), &opts);
  if (!ldb.ok()) {
    return Error::Format("unable to open leveldb datastore: %s", ldb.error().message().c_str());
  }

  Result<std::shared_ptr<flatfs::Datastore>> blocks =
      flatfs::Datastore::New(JoinPath(path_, "blocks"), 5, !config_->Datastore.NoSync);
  if (!blocks.ok()) {
    // Only a prefix length out of range fails here, and 5 is not.
    (void)(*ldb)->Close();
    return blocks.error();
  }

  const std::string prefix = MetricsPrefix(MetricsId()) + ".";
  std::shared_ptr<measure::Measure> measured_blocks = measure::New(prefix + "blocks", *blocks);
  std::shared_ptr<measure::Measure> measured_leveldb = measure::New(prefix + "leveldb", *ldb);

  std::vector<syncmount::Mount> mounts;
  mounts.push_back({datastore::NewKey("/blocks"), std::move(measured_blocks)});
  mounts.push_back({datastore::NewKey("/"), std::move(measured_leveldb)});
  return repo::AsDatastore(syncmount::New(std::move(mounts)));
}

Error FSRepo::Close() {
  std::lock_guard<std::mutex> l(PackageLock());
  if (closed_) return Error::New("repo is closed");

  const std::string api = JoinPath(path_, "api");
  if (::unlink(api.c_str()) != 0 && errno != ENOENT) {
    VLOG_WARNING(*logger, "error removing api file: ", Error::Sys("remove", api, errno));
  }

  if (Error err = ds_->Close()) return err;
  closed_ = true;
  return lockfile_->Close();
}

Result<std::shared_ptr<config::Config>> FSRepo::Config() {
  std::lock_guard<std::mutex> l(PackageLock());
  if (closed_) return Error::New("cannot access config, repo not open");
  return config_;
}

std::shared_ptr<repo::Datastore> FSRepo::Datastore() {
  std::lock_guard<std::mutex> l(PackageLock());
  return ds_;
}

Error FSRepo::SetConfig(const config::Config& updated) {
  std::lock_guard<std::mutex> l(PackageLock());
  return SetConfigUnsynced(updated);
}

Error FSRepo::SetConfigUnsynced(const config::Config& updated) {
  Result<ConfigFile> read = ReadConfigMap(path_);
  if (!read.ok()) return read.error();
  const std::string& filename = read->name;
  config::Map& file = read->content;
  Result<config::Map> sections = config::ToMap(updated);
  if (!sections.ok()) return sections.error();
  // Top-level keys the record does not know stay as the file has them; a
  // known section is replaced whole.
  for (auto& [key, value] : *sections) file[key] = std::move(value);
  if (Error err = serialize::WriteConfigFile(filename, file)) return err;
  *config_ = updated;
  return Error();
}

Result<config::Value> FSRepo::GetConfigKey(const std::string& key) {
  std::lock_guard<std::mutex> l(PackageLock());
  if (closed_) return Error::New("repo is closed");
  Result<ConfigFile> read = ReadConfigMap(path_);
  if (!read.ok()) return read.error();
  return common::MapGetKV(read->content, key);
}

Error FSRepo::SetConfigKey(const std::string& key, const config::Value& value) {
  std::lock_guard<std::mutex> l(PackageLock());
  if (closed_) return Error::New("repo is closed");
  Result<ConfigFile> read = ReadConfigMap(path_);
  if (!read.ok()) return read.error();
  const std::string& filename = read->name;
  config::Map& file = read->content;

  // The private key survives every change, also one of Identity itself; a
  // configuration without one cannot be changed this way.
  Result<config::Value> priv_key = common::MapGetKV(file, "Identity.PrivKey");
  if (!priv_key.ok()) return priv_key.error();

  config::Value next = value;
  Result<config::Value> old = common::MapGetKV(file, key);
  if (old.ok()) {
    if (!FitsOldType(*old, next)) {
      return Error::Format("Wrong config type, expected %s", old->TypeName());
    }
  } else if (next.kind() == config::Value::Kind::kString) {
    next = ConvertNewText(next.as_string());
  }

  if (Error err = common::MapSetKV(&file, key, std::move(next))) return err;
  if (Error err = common::MapSetKV(&file, "Identity.PrivKey", std::move(priv_key).value())) {
    return err;
  }
  // The changed map must still read as a record before anything is written.
  Result<config::Config> updated = config::FromMap(file);
  if (!updated.ok()) return updated.error();
  if (Error err = serialize::WriteConfigFile(filename, file)) return err;
  return SetConfigUnsynced(*updated);
}

Error FSRepo::SetAPIAddr(const std::string& addr) {
  const std::string api = JoinPath(path_, "api");
  UniqueFd fd(::open(api.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return Error::Sys("open", api, errno);
  // Once the address is written a failing close adds nothing the caller
  // could act on: the descriptor's owner closes it and drops that error.
  return WriteAll(fd.get(), addr, api);
}

Result<uint64_t> FSRepo::GetStorageUsage() {
  Result<std::string> root = config::PathRoot();
  if (!root.ok()) return root.error();
  return DiskUsage(*root);
}

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  log::Init();
  config::Init();
  serialize::Init();
  lock::Init();
  migrations::Init();
  util::Init();
  datastore::Init();
  syncmount::Init();
  flatfs::Init();
  dsleveldb::Init();
  measure::Init();
  repo::Init();
  vuneaddr::Init();
  path::Init();
  logger = &log::Logger("fsrepo");
  ErrNoVersion();
  ErrOldRepo();
  ErrNeedMigration();
}

}  // namespace vune::fsrepo
