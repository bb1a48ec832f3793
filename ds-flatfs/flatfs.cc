#include "ds-flatfs/flatfs.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "base/file.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "base/path.h"
#include "chan/chan.h"
#include "ds-flatfs/internal.h"
#include "ds-flatfs/os-rename/rename.h"
#include "log/log.h"

namespace vune::flatfs {

VUNE_DEFINE_ERROR(ErrBadPrefixLen, "bad prefix length")

namespace {

log::EventLogger* g_logger = nullptr;

const log::EventLogger& Logger() {
  if (g_logger == nullptr) Abort("flatfs: Init() was not called");
  return *g_logger;
}

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool QueryIsListingAll(const query::Query& q) {
  return (q.Prefix.empty() || q.Prefix == "/") && q.Filters.empty() && q.Orders.empty() &&
         q.Limit <= 0 && q.Offset <= 0 && q.KeysOnly;
}

}  // namespace

namespace internal {

namespace {

// The walk of a store's directory as the source of its listing.
class ListingSource final : public query::Source {
 public:
  explicit ListingSource(std::string path) : walk_(std::move(path)) {}

  bool Produce(query::Result* out, const chan::Signal& stop) override {
    WalkEntry e;
    while (!done_) {
      // A stop ends the walk quietly.
      if (stop.Fired() || !walk_.Next(&e)) break;
      if (e.error) {
        if (e.error.SysErrno() == ENOENT) continue;  // vanished, or no store directory
        VLOG_ERRORF(Logger(), "Walk func in Query got error: %s", e.error.message().c_str());
        VLOG_WARNING(Logger(), std::string_view("walk failed: "), e.error);
        break;
      }
      if (e.kind != WalkEntry::Kind::kRegular) continue;
      std::string_view name = e.dir.empty() ? BaseName(e.name) : e.name;
      if (!name.empty() && name[0] == '.') continue;
      std::string_view stem;
      if (!DecodeName(name, &stem)) {
        VLOG_WARNING(Logger(), std::string_view("failed to decode entry in flatfs"));
        continue;
      }
      // A name from a directory has no "/" and, not being hidden, does not
      // begin with ".": "/" + stem is already the normal form NewKey gives.
      out->Key.clear();
      out->Key.reserve(stem.size() + 1);
      out->Key.append(1, '/').append(stem);
      out->Value = query::Value();
      out->Error = Error();
      return true;
    }
    done_ = true;
    return false;
  }

 private:
  WalkIterator walk_;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<query::Source> NewListingSource(std::string path) {
  return std::make_shared<ListingSource>(std::move(path));
}

}  // namespace internal

// The store's write batch: the last value per key, the keys to delete, and
// the store. For one thread at a time.
class FlatfsBatch final : public datastore::Batch {
 public:
  explicit FlatfsBatch(std::shared_ptr<Datastore> ds) : ds_(std::move(ds)) {}

  Error Put(const datastore::Key& key, datastore::Value value) override {
    puts_.insert_or_assign(key, std::move(value));
    return Error();
  }

  Error Delete(const datastore::Key& key) override {
    deletes_.insert(key);
    return Error();
  }

  Error Commit() override {
    // Points into the two maps' entries instead of copying the values, which holds because neither
    // map changes during Commit.
    std::vector<std::pair<const datastore::Key*, const datastore::Value*>> puts;
    puts.reserve(puts_.size());
    for (const auto& [key, value] : puts_) puts.emplace_back(&key, &value);
    if (Error err = ds_->PutMany(puts)) return err;
    for (const datastore::Key& key : deletes_) {
      if (Error err = ds_->Delete(key)) return err;
    }
    return Error();
  }

 private:
  std::map<datastore::Key, datastore::Value> puts_;
  std::set<datastore::Key> deletes_;
  const std::shared_ptr<Datastore> ds_;
};

// An empty sleep function is replaced by the real wait, so sleep_ can be called without a check.
Datastore::Datastore(std::string path, int prefix_len, bool sync, Sleeper sleep)
    : path_(std::move(path)),
      prefix_len_(prefix_len),
      sync_(sync),
      sleep_(sleep ? std::move(sleep) : Sleeper(&RealSleep)) {}

Result<std::shared_ptr<Datastore>> Datastore::New(std::string path, int prefix_len, bool sync,
                                                  Sleeper sleep) {
  if (prefix_len < 0 || prefix_len > internal::kMaxPrefixLen) return ErrBadPrefixLen();
  return std::shared_ptr<Datastore>(
      new Datastore(std::move(path), prefix_len, sync, std::move(sleep)));
}

Error Datastore::Put(const datastore::Key& key, datastore::Value value) {
  if (!value.is_bytes()) return datastore::ErrInvalidType();
  Result<internal::Location> loc = internal::Encode(path_, prefix_len_, key.String());
  if (!loc.ok()) return loc.error();
  const std::string& bytes = value.bytes();
  // Each attempt repeats the whole write, temporary file included. The lambdas may refer to loc
  // and bytes because they run within this call.
  return internal::RetryOnTooManyOpenFiles(
      [&] { return internal::WriteAtomically(*loc, bytes, sync_); },
      [](int ms) { VLOG_ERRORF(Logger(), "too many open files, retrying in %dms", ms); }, sleep_);
}

Result<datastore::Value> Datastore::Get(const datastore::Key& key) {
  Result<internal::Location> loc = internal::Encode(path_, prefix_len_, key.String());
  if (!loc.ok()) return loc.error();
  // Non-blocking, so that a named pipe in place of a value file reads as
  // what it holds now instead of waiting for a writer that never comes; a
  // value below the scratch size costs one open, one read and one close.
  Result<std::string> content = ReadFile(loc->file, {.nonblocking = true});
  if (!content.ok()) {
    if (content.error().SysErrno() == ENOENT) return datastore::ErrNotFound();
    return content.error();
  }
  return datastore::Value(std::move(content).value());
}

Result<bool> Datastore::Has(const datastore::Key& key) {
  Result<internal::Location> loc = internal::Encode(path_, prefix_len_, key.String());
  if (!loc.ok()) return loc.error();
  struct stat st;
  if (::stat(loc->file.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::Sys("stat", loc->file, errno);
}

Error Datastore::Delete(const datastore::Key& key) {
  Result<internal::Location> loc = internal::Encode(path_, prefix_len_, key.String());
  if (!loc.ok()) return loc.error();
  if (std::remove(loc->file.c_str()) == 0) return Error();
  if (errno == ENOENT) return datastore::ErrNotFound();
  return Error::Sys("remove", loc->file, errno);
}

Result<query::ResultsPtr> Datastore::Query(query::Query q) {
  if (!QueryIsListingAll(q)) {
    return Error::New("flatfs only supports listing all keys in random order");
  }
  return query::ResultsFromSource(std::move(q), internal::NewListingSource(path_));
}

Result<std::shared_ptr<datastore::Batch>> Datastore::Batch() {
  return std::shared_ptr<datastore::Batch>(std::make_shared<FlatfsBatch>(shared_from_this()));
}

Error Datastore::Close() { return Error(); }

Error Datastore::PutMany(
    const std::vector<std::pair<const datastore::Key*, const datastore::Value*>>& puts) {
  for (const auto& [key, value] : puts) {
    if (!value->is_bytes()) return datastore::ErrInvalidType();
  }
  // A temporary file that is not moved into place is closed when still
  // open and removed by its TempFile.
  struct Pending {
    TempFile tmp;
    std::string file;
  };
  std::vector<Pending> pending;
  pending.reserve(puts.size());
  auto fail = [&pending](Error err) {
    for (Pending& p : pending) p.tmp.Discard();  // in the order of creation
    return err;
  };
  // Phase 1: every value into a temporary file of its own, left open.
  for (const auto& [key, value] : puts) {
    Result<internal::Location> loc = internal::Encode(path_, prefix_len_, key->String());
    if (!loc.ok()) return fail(loc.error());
    if (Error err = internal::MakePrefixDir(loc->dir)) return fail(err);
    const AtomicWriteOptions opts = internal::TempFileOptions(loc->dir, sync_);
    Result<TempFile> tmp = TempFile::Create(opts.name, opts.mode, opts.max_names);
    if (!tmp.ok()) return fail(tmp.error());
    pending.push_back(Pending{std::move(tmp).value(), std::move(loc->file)});
    if (Error err = pending.back().tmp.Write(value->bytes())) return fail(err);
  }
  // Phase 2: flush when asked, close.
  for (Pending& p : pending) {
    if (sync_) {
      if (Error err = p.tmp.Sync()) return fail(err);
    }
    if (Error err = p.tmp.Close()) return fail(err);  // released even on an error
  }
  // Phase 3: move into place.
  for (Pending& p : pending) {
    if (Error err = p.tmp.RenameOver(p.file, osrename::Rename)) return fail(err);
  }
  return Error();
}

void Init() {
  static InitOnce once;
  once.Run([] {
    log::Init();
    datastore::Init();
    query::Init();
    g_logger = &log::Logger("flatfs");
    ErrBadPrefixLen();
  });
}

}  // namespace vune::flatfs
