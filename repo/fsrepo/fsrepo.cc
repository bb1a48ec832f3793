#include "repo/fsrepo/fsrepo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/init_once.h"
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
#include "repo/fsrepo/config_text.h"
#include "repo/fsrepo/disk_usage.h"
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
  return DiskUsage(*root, *logger);
}

void Init() {
  static InitOnce once;
  once.Run([] {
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
  });
}

}  // namespace vune::fsrepo
