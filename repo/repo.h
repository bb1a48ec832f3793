// The opened repository as its users see it, and the open-once registry.
//
// Repo is the interface of an opened repository; Datastore is the store it
// hands out for every key (blocks and everything else): a Batching datastore
// that can also be closed. OnlyOne opens each repository at most once per
// process: it registers the handle of an opened repository under a key and
// hands the same handle out again, counting references, until the last of
// them is closed.
//
// Ownership: handles are shared (std::shared_ptr<Repo>); a registry's handle
// refers back to its registry, which must outlive it (the process-wide one
// never goes away).
//
// Thread safety: OnlyOne::Open and Close of its handles run under the
// registry's mutex, which is taken before any lock of the repository itself.
// The other operations of a handle forward to the repository unchanged and
// follow its rules.
#ifndef VUNE_REPO_REPO_H_
#define VUNE_REPO_REPO_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "datastore/datastore.h"
#include "repo/config/config.h"

namespace vune::repo {

// "TODO: mock repo"; made at start-up, returned by nothing.
const Error& ErrTODO();
// "api not running"; made at start-up, returned by nothing.
const Error& ErrApiNotRunning();

// The repository datastore: a Batching datastore that can also be closed.
// Closing it closes every store beneath it.
class Datastore : public datastore::Batching, public datastore::Closer {};

// Presents ds, which must be both Batching and Closer, as a repository
// Datastore: every operation is forwarded to ds unchanged. The result shares
// ownership of ds.
template <class T>
std::shared_ptr<Datastore> AsDatastore(std::shared_ptr<T> ds);

// An opened repository.
class Repo {
 public:
  virtual ~Repo() = default;

  // Closes the repository: its stores and its lock. Returns the first failure.
  virtual Error Close() = 0;
  // The configuration record read at open; every caller gets the same record.
  virtual Result<std::shared_ptr<config::Config>> Config() = 0;
  // The repository datastore. Never fails.
  virtual std::shared_ptr<repo::Datastore> Datastore() = 0;
  // The value at the dotted key in the configuration file.
  virtual Result<config::Value> GetConfigKey(const std::string& key) = 0;
  // The bytes the repository takes on disk.
  virtual Result<uint64_t> GetStorageUsage() = 0;
  // Records the address of the running API.
  virtual Error SetAPIAddr(const std::string& addr) = 0;
  // Writes an updated configuration record.
  virtual Error SetConfig(const config::Config& cfg) = 0;
  // Sets the value at the dotted key in the configuration file.
  virtual Error SetConfigKey(const std::string& key, const config::Value& value) = 0;
};

class OnlyOne;

// The handle OnlyOne hands out: the opened repository with a count of the
// handles given out and not yet closed. Every operation except Close goes to
// the repository unchanged.
class ref final : public Repo {
 public:
  ref(OnlyOne* parent, std::string key, std::shared_ptr<Repo> repo)
      : parent_(parent), key_(std::move(key)), repo_(std::move(repo)) {}

  // Under the registry's mutex: drops one reference (unsigned 32-bit
  // arithmetic). While references remain, succeeds and does nothing. When the
  // last one goes, removes the key from the registry and returns the result
  // of closing the repository. A handle closed again after that wraps its
  // count to 4294967295 and does nothing, with success.
  Error Close() override;

  Result<std::shared_ptr<config::Config>> Config() override { return repo_->Config(); }
  std::shared_ptr<repo::Datastore> Datastore() override { return repo_->Datastore(); }
  Result<config::Value> GetConfigKey(const std::string& key) override {
    return repo_->GetConfigKey(key);
  }
  Result<uint64_t> GetStorageUsage() override { return repo_->GetStorageUsage(); }
  Error SetAPIAddr(const std::string& addr) override { return repo_->SetAPIAddr(addr); }
  Error SetConfig(const config::Config& cfg) override { return repo_->SetConfig(cfg); }
  Error SetConfigKey(const std::string& key, const config::Value& value) override {
    return repo_->SetConfigKey(key, value);
  }

  // The key the handle is registered under.
  const std::string& key() const { return key_; }
  // The number of references; read it only while no other thread opens or
  // closes handles of the same registry.
  uint32_t refs() const { return refs_; }
  // The repository the handle holds.
  const std::shared_ptr<Repo>& repo() const { return repo_; }

 private:
  friend class OnlyOne;
  OnlyOne* const parent_;
  const std::string key_;
  uint32_t refs_ = 0;  // guarded by parent_->mu_
  const std::shared_ptr<Repo> repo_;
};

// The open-once registry: handles of opened repositories by key. A
// default-made registry is empty and ready for use.
class OnlyOne {
 public:
  // Opens the repository registered under key, or makes it. Holding the
  // registry's mutex for the whole call (open included): when key is
  // registered, takes its handle; otherwise runs open, returns its error
  // unchanged (nothing is registered then) or registers a new handle of the
  // repository it made. Adds one reference to the handle and returns it.
  // open must not call back into this registry.
  Result<std::shared_ptr<Repo>> Open(const std::string& key,
                                     const std::function<Result<std::shared_ptr<Repo>>()>& open);

 private:
  friend class ref;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ref>> active_;  // guarded by mu_
};

// Makes the package's error values, after the start-up of the packages it
// uses. Idempotent; meant for the start-up sequence.
void Init();

// ---- Implementation details -------------------------------------------------

namespace internal {

// Forwards every operation to one store that is both Batching and Closer.
class ClosingBatching final : public Datastore {
 public:
  ClosingBatching(std::shared_ptr<datastore::Batching> ds, std::shared_ptr<datastore::Closer> closer)
      : ds_(std::move(ds)), closer_(std::move(closer)) {}

  Result<std::shared_ptr<datastore::Batch>> Batch() override { return ds_->Batch(); }
  Error Close() override { return closer_->Close(); }
  Error Delete(const datastore::Key& key) override { return ds_->Delete(key); }
  Result<datastore::Value> Get(const datastore::Key& key) override { return ds_->Get(key); }
  Result<bool> Has(const datastore::Key& key) override { return ds_->Has(key); }
  Error Put(const datastore::Key& key, datastore::Value value) override {
    return ds_->Put(key, std::move(value));
  }
  Result<query::ResultsPtr> Query(query::Query q) override { return ds_->Query(std::move(q)); }

 private:
  const std::shared_ptr<datastore::Batching> ds_;
  const std::shared_ptr<datastore::Closer> closer_;
};

}  // namespace internal

template <class T>
std::shared_ptr<Datastore> AsDatastore(std::shared_ptr<T> ds) {
  std::shared_ptr<datastore::Closer> closer = ds;
  return std::make_shared<internal::ClosingBatching>(std::move(ds), std::move(closer));
}

}  // namespace vune::repo

#endif  // VUNE_REPO_REPO_H_
