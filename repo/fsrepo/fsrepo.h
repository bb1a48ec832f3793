// The file-system repository: finding, opening and closing the repository
// directory of a storage node, and the datastore assembled over it.
//
// A repository root holds "config" (the JSON configuration; its presence
// marks an initialised repository), "version" (the format version as decimal
// text), "repo.lock" (the lock file naming the holder's process id),
// "api" (the API address, removed by Close), "blocks/" (the flat-file store,
// not created by the open) and "datastore/" (the LevelDB store, created when
// missing).
//
// Open runs the open road once per path text in this process: it cleans the
// path and expands a leading "~", checks that the root holds a
// configuration, takes the lock, checks the format version (RepoVersion) and
// that the root is writable, reads the configuration and assembles the
// datastore. Every failure after the lock was taken releases it again; a
// repository that is never closed leaves its lock file behind, which the
// next opener finds stale and replaces.
//
// The datastore, from the outside in: a measuring wrapper named
// "fsrepo.ID.datastore" around a mount store over two mounts, first /blocks
// (a measuring wrapper "fsrepo.ID.datastore.blocks" around the flat-file
// store at ROOT/blocks, prefix length 5, syncing unless Datastore.NoSync),
// then / (a measuring wrapper "fsrepo.ID.datastore.leveldb" around the
// LevelDB store at ROOT/datastore, compression off). ID is the
// configuration's Identity.PeerID, or "uninitialized_0x..." (the repository
// record's address in lower-case hexadecimal) when that is empty.
//
// Locking: the registry's mutex (repo::OnlyOne), then this package's
// process-wide mutex (held for the whole open road and by Close, Config,
// Datastore, SetConfig, GetConfigKey and SetConfigKey), then the lock file's
// table mutex. SetAPIAddr and GetStorageUsage touch only files and take no
// lock. Every function may be called from any thread.
#ifndef VUNE_REPO_FSREPO_FSREPO_H_
#define VUNE_REPO_FSREPO_FSREPO_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "repo/config/config.h"
#include "repo/fsrepo/lock/lock.h"
#include "repo/repo.h"

namespace vune::fsrepo {

// The repository format version this system opens.
inline constexpr int64_t kRepoVersion = 4;

// "no version file found, please run 0-to-1 migration tool.\n" and the
// migration instructions: the root has no version file.
const Error& ErrNoVersion();
// "vune repo found in old '~/.kestrum' location, please run migration
// tool.\n" and the migration instructions.
const Error& ErrOldRepo();
// "vune repo needs migration.": the version is below kRepoVersion.
const Error& ErrNeedMigration();

// Payload of the error for a root without a configuration
// (err.As<NoRepoError>()); its text is
// "no vune repo found in PATH.\nplease run: vune init".
class NoRepoError : public ErrorRep {
 public:
  explicit NoRepoError(std::string path)
      : ErrorRep("no vune repo found in " + path + ".\nplease run: vune init"),
        Path(std::move(path)) {}
  const std::string Path;
};

// The root to use when the caller names none: VUNE_PATH when non-empty, else
// "~/.vune", with a leading "~" expanded (config::ExpandHome; its error is
// returned).
Result<std::string> BestKnownPath();

// The handle of the repository at repo_path. The first Open of a path text
// (exactly as given, before cleaning or expansion) runs the open road; later
// Opens of the same text, until the handle's last Close, return the same
// handle without touching the disk. Errors, in the order of the road:
// - the home-directory expansion's error;
// - ErrOldRepo() when the root has no config but its variant with the first
//   ".vune" replaced by ".kestrum" has one, else a NoRepoError of the root;
// - the lock's error, unchanged (lock::Lock);
// - ErrNoVersion() for a missing version file; the read or parse error of
//   an unreadable one; ErrNeedMigration() below kRepoVersion; above it,
//   "Your programs version (4) is lower than your repos (N).\n..." naming the
//   migration page;
// - dir::Writable's error;
// - the configuration file's errors (serialize::Load);
// - "unknown datastore type: T" for a Datastore.Type other than "",
//   "default" and "leveldb" (nothing is opened then);
//   "datastore metrics name NAME is taken by another open repository" when an
//   open repository already uses one of the three measuring names (another
//   repository with the same peer id; checked before anything is opened);
//   "unable to open leveldb datastore: E" when the LevelDB store fails.
// A failure registers nothing and releases the lock it took.
Result<std::shared_ptr<repo::Repo>> Open(const std::string& repo_path);

// One opened repository root. Made only by the open road; reached through
// the handle Open returns.
class FSRepo final : public repo::Repo {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  FSRepo(Passkey, std::string path) : path_(std::move(path)) {}

  // Under the package mutex: fails with "repo is closed" when closed already;
  // removes ROOT/api (a failure other than its absence is logged as a
  // warning and the close goes on); closes the datastore stack, returning its
  // error at once with the repository still open and locked (Close may be
  // called again); marks the repository closed; releases the lock and
  // returns the release's error.
  Error Close() override;

  // Under the package mutex: the configuration record read at open, the
  // same record for every caller; "cannot access config, repo not open" once
  // the repository is closed. SetConfig and SetConfigKey update this record
  // in place, under the package mutex; a caller that reads it while another
  // thread changes the configuration must serialise with that thread itself.
  Result<std::shared_ptr<config::Config>> Config() override;

  // Under the package mutex: the assembled datastore (also after Close).
  std::shared_ptr<repo::Datastore> Datastore() override;

  // Under the package mutex, also on a closed repository: writes cfg into the
  // configuration file and then copies it into the record. Each top-level
  // section of cfg replaces the file's section whole (keys inside it that
  // the record does not know are lost); top-level keys of the file that the
  // record does not know stay. Errors of reading, converting and writing are
  // returned unchanged; on any of them the record is left as it was.
  Error SetConfig(const config::Config& cfg) override;

  // Under the package mutex: the value at the dotted key in the
  // configuration file as it is now on disk (not the record); every number
  // reads as a 64-bit float. "repo is closed" once closed; otherwise the
  // file's errors or common::MapGetKV's.
  Result<config::Value> GetConfigKey(const std::string& key) override;

  // Under the package mutex: sets the dotted key in the configuration file
  // and the record. "repo is closed" once closed.
  // - The file must hold Identity.PrivKey (else MapGetKV's error, such as
  //   "Identity key has no attributes"); the private key is put back after
  //   the change, so no key, Identity included, can change or drop it.
  // - A key the file holds keeps its type: an old boolean, text or integer
  //   takes only a value of the same kind, else "Wrong config type, expected
  //   T" naming the old value's type ("bool", "string", "int64"); other old
  //   values (numbers, lists, maps, null) take any value.
  // - A new key given text takes the text's value: "1", "t", "T", "TRUE",
  //   "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
  //   false; a decimal 64-bit integer (optional sign) that integer; a
  //   decimal floating-point text within the range of a 32-bit float its
  //   value rounded to 32-bit precision (held as a 64-bit float); a word for
  //   infinity or NaN that value, which the file cannot hold, so the change
  //   then fails; anything else stays text. Values of other kinds are set
  //   as they are.
  // - The changed content must read as a record (config::FromMap's error
  //   otherwise, with the file untouched); then the file is written, and
  //   written again as SetConfig does with the record read from it. When the
  //   second write fails, the file holds the change and the record does not.
  Error SetConfigKey(const std::string& key, const config::Value& value) override;

  // Without the package mutex, also on a closed repository: creates or
  // truncates ROOT/api (permission 0666 before the umask) and writes addr
  // exactly, without a line feed. Returns the create or write error; a close
  // error is ignored.
  Error SetAPIAddr(const std::string& addr) override;

  // Without the package mutex, also on a closed repository: the bytes taken
  // by the tree at config::PathRoot() (the environment's root, which need not
  // be this repository's): the sizes the file system reports for every entry
  // reached by a walk that does not follow links, directories and the root
  // itself included, summed with unsigned 64-bit arithmetic. An entry whose
  // status cannot be read and a directory that cannot be listed are logged
  // at debug level on the "fsrepo" logger and add nothing further, so an
  // unreadable root gives 0. Fails only with PathRoot's error.
  Result<uint64_t> GetStorageUsage() override;

  // The root: the path as passed to Open, cleaned and with "~" expanded.
  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<repo::Repo>> OpenRoad(const std::string& repo_path);

  // The id that names the datastore's metrics.
  std::string MetricsId() const;
  // Builds the datastore stack for path_ and config_ and stores its
  // outermost layer in ds_.
  Error OpenDatastore();
  // Builds the mount store with its two measured mounts.
  Result<std::shared_ptr<repo::Datastore>> OpenDefaultDatastore();
  // SetConfig without taking the package mutex; the caller holds it.
  Error SetConfigUnsynced(const config::Config& updated);

  // All guarded by the package mutex, except path_, which never changes.
  bool closed_ = false;
  const std::string path_;
  std::shared_ptr<lock::Closer> lockfile_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<repo::Datastore> ds_;
};

// Start-up: runs the initialisers of the packages this one uses, obtains the
// logger "fsrepo", then makes the error values. Idempotent; meant for the
// start-up sequence.
void Init();

}  // namespace vune::fsrepo

#endif  // VUNE_REPO_FSREPO_FSREPO_H_
