#include "ds-leveldb/leveldb.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "chan/chan.h"
#include "process/process.h"

namespace vune::dsleveldb {

VUNE_DEFINE_ERROR(ErrClosed, "leveldb: closed")

namespace {

// Owns the open database. Listing tasks and the store share it, so the
// database is deleted only once no iterator over it is left.
struct Handle {
  explicit Handle(leveldb::DB* d) : db(d) {}
  const std::unique_ptr<leveldb::DB> db;
};

Error FromStatus(const leveldb::Status& s) {
  if (s.ok()) return Error();
  return Error::New(s.ToString());
}

leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

// Whether dir holds files of a database (a manifest, a table or a write-ahead
// log) but not the CURRENT file that names its manifest. LevelDB takes such a
// directory for one without a database: asked to create one, it starts an
// empty database over the files and then deletes the tables as obsolete.
bool HoldsDatabaseWithoutCurrent(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(dir) / "CURRENT", ec) || ec) return false;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    const std::string ext = it->path().extension().string();
    if (name.rfind("MANIFEST-", 0) == 0 || ext == ".ldb" || ext == ".sst" || ext == ".log") {
      return true;
    }
  }
  return false;
}

}  // namespace

struct Datastore::State {
  // Shared: an operation is using the database. Exclusive: Close is taking it
  // away, after every operation under way has finished.
  std::shared_mutex mu;
  // The open database; null once the store is closed.
  std::shared_ptr<Handle> handle;
};

namespace {

using State = Datastore::State;

// The write batch of the store: the LevelDB batch and the store it goes to.
class LevelDBBatch final : public datastore::Batch {
 public:
  explicit LevelDBBatch(std::shared_ptr<State> db) : db_(std::move(db)) {}

  Error Put(const datastore::Key& key, datastore::Value value) override {
    if (!value.is_bytes()) return datastore::ErrInvalidType();
    b_.Put(ToSlice(key.String()), ToSlice(value.bytes()));
    return Error();
  }

  // No presence test: deleting an absent key is no failure here or at Commit.
  Error Delete(const datastore::Key& key) override {
    b_.Delete(ToSlice(key.String()));
    return Error();
  }

  // Applies every record at once, in the order added. The batch keeps its
  // records, so a second Commit writes them all again.
  Error Commit() override {
    std::shared_lock<std::shared_mutex> l(db_->mu);
    if (db_->handle == nullptr) return ErrClosed();
    return FromStatus(db_->handle->db->Write(leveldb::WriteOptions(), &b_));
  }

 private:
  leveldb::WriteBatch b_;
  const std::shared_ptr<State> db_;
};

// The body of a listing task: walks the keys of the prefix range in byte
// order, skips the offset, and offers up to the limit of entries to the
// stream's output queue, each offer also watching the worker's Closing.
void RunQuery(const std::shared_ptr<State>& state, const process::ProcessPtr& worker,
              const query::ResultBuilder& qrb) {
  const query::Query& q = qrb.Query;
  query::ResultChan& out = *qrb.Output;
  const chan::Signal& closing = worker->Closing();

  // Offers r unless the worker closes first; false when it did.
  auto offer = [&](query::Result r) { return chan::SendOr(out, std::move(r), closing); };

  // The database stays alive for as long as the iterator needs it: `handle`
  // is declared before `it`, so the iterator is released first.
  std::shared_ptr<Handle> handle;
  std::unique_ptr<leveldb::Iterator> it;
  {
    std::shared_lock<std::shared_mutex> l(state->mu);
    handle = state->handle;
    if (handle != nullptr) it.reset(handle->db->NewIterator(leveldb::ReadOptions()));
  }
  if (it == nullptr) {
    offer(query::Result(ErrClosed()));
    return;
  }

  const std::string_view prefix = q.Prefix;
  bool started = false;
  bool ended = false;
  bool closed = false;
  // Moves to the next entry of the range; false at its end (and from then
  // on) or once the store has been closed. The shared lock keeps Close from
  // completing while the iterator moves; the entry is copied out under it.
  auto advance = [&](std::string* key, std::string* value) {
    if (ended) return false;
    std::shared_lock<std::shared_mutex> l(state->mu);
    if (state->handle == nullptr) {
      closed = true;
      ended = true;
      return false;
    }
    if (!started) {
      started = true;
      if (prefix.empty()) {
        it->SeekToFirst();
      } else {
        it->Seek(ToSlice(prefix));
      }
    } else {
      it->Next();
    }
    if (!it->Valid() || !it->key().starts_with(ToSlice(prefix))) {
      ended = true;
      return false;
    }
    if (key != nullptr) {
      key->assign(it->key().data(), it->key().size());
      if (value != nullptr) value->assign(it->value().data(), it->value().size());
    }
    return true;
  };

  for (int64_t i = 0; i < q.Offset; ++i) {
    if (!advance(nullptr, nullptr)) break;
  }

  int64_t sent = 0;
  std::string stored_key;
  std::string value;
  while (!(q.Limit > 0 && sent >= q.Limit) &&
         advance(&stored_key, q.KeysOnly ? nullptr : &value)) {
    query::Result r;
    r.Key = datastore::NewKey(stored_key).String();
    if (!q.KeysOnly) r.Value = datastore::Value(std::move(value));
    if (!offer(std::move(r))) return;
    ++sent;
  }

  Error err;
  if (closed) {
    err = ErrClosed();
  } else {
    std::shared_lock<std::shared_mutex> l(state->mu);
    err = FromStatus(it->status());
  }
  if (err) offer(query::Result(std::move(err)));
}

}  // namespace

Datastore::~Datastore() { Close(); }

Error Datastore::Put(const datastore::Key& key, datastore::Value value) {
  if (!value.is_bytes()) return datastore::ErrInvalidType();
  std::shared_lock<std::shared_mutex> l(state_->mu);
  if (state_->handle == nullptr) return ErrClosed();
  return FromStatus(state_->handle->db->Put(leveldb::WriteOptions(), ToSlice(key.String()),
                                            ToSlice(value.bytes())));
}

Result<datastore::Value> Datastore::Get(const datastore::Key& key) {
  std::string value;
  leveldb::Status s;
  {
    std::shared_lock<std::shared_mutex> l(state_->mu);
    if (state_->handle == nullptr) return ErrClosed();
    s = state_->handle->db->Get(leveldb::ReadOptions(), ToSlice(key.String()), &value);
  }
  if (s.IsNotFound()) return datastore::ErrNotFound();
  if (!s.ok()) return FromStatus(s);
  return datastore::Value(std::move(value));
}

// LevelDB has no presence test of its own: a read that finds the key.
Result<bool> Datastore::Has(const datastore::Key& key) {
  std::string value;
  leveldb::Status s;
  {
    std::shared_lock<std::shared_mutex> l(state_->mu);
    if (state_->handle == nullptr) return ErrClosed();
    s = state_->handle->db->Get(leveldb::ReadOptions(), ToSlice(key.String()), &value);
  }
  if (s.IsNotFound()) return false;
  if (!s.ok()) return FromStatus(s);
  return true;
}

Error Datastore::Delete(const datastore::Key& key) {
  Result<bool> has = Has(key);
  if (!has.ok()) return has.error();
  if (!*has) return datastore::ErrNotFound();
  std::shared_lock<std::shared_mutex> l(state_->mu);
  if (state_->handle == nullptr) return ErrClosed();
  return FromStatus(state_->handle->db->Delete(leveldb::WriteOptions(), ToSlice(key.String())));
}

Result<query::ResultsPtr> Datastore::Query(query::Query q) {
  query::ResultBuilder qrb = query::NewResultBuilder(q);
  // The task owns what it uses: the store's state and a copy of the builder.
  qrb.Process->Go([state = state_, qrb](const process::ProcessPtr& worker) {
    RunQuery(state, worker, qrb);
  });
  std::thread([p = qrb.Process] { p->CloseAfterChildren(); }).detach();

  query::ResultsPtr r = qrb.Results();
  for (const auto& f : q.Filters) r = query::NaiveFilter(r, f);
  for (const auto& o : q.Orders) r = query::NaiveOrder(r, o);
  return r;
}

Result<std::shared_ptr<datastore::Batch>> Datastore::Batch() {
  return std::shared_ptr<datastore::Batch>(std::make_shared<LevelDBBatch>(state_));
}

Error Datastore::Close() {
  std::shared_ptr<Handle> handle;
  {
    std::unique_lock<std::shared_mutex> l(state_->mu);
    handle = std::move(state_->handle);
    state_->handle = nullptr;
  }
  if (handle == nullptr) return ErrClosed();
  // Deletes the database here unless a listing still holds it; then the
  // listing deletes it when it releases its iterator.
  handle.reset();
  return Error();
}

Result<std::shared_ptr<Datastore>> NewDatastore(const std::string& path, const Options* opts) {
  // The caller's options pass through field for field. LevelDB's own default
  // refuses a directory without a database, so creation is asked for
  // explicitly; its defaults already open an existing database for writing.
  Options o = opts != nullptr ? *opts : Options();
  o.create_if_missing = true;
  // A database that lost its CURRENT file is not replaced by a new one: the
  // open fails with LevelDB's error for the missing file, and the tables
  // stay.
  if (HoldsDatabaseWithoutCurrent(path)) o.create_if_missing = false;

  // LevelDB makes the database directory itself, but not its parents.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::Sys("mkdir", parent.string(), ec.value());
  }

  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(o, path, &db);
  if (!s.ok()) return FromStatus(s);
  auto state = std::make_shared<Datastore::State>();
  state->handle = std::make_shared<Handle>(db);
  return std::shared_ptr<Datastore>(new Datastore(std::move(state)));
}

void Init() {
  static InitOnce once;
  once.Run([] {
    datastore::Init();
    query::Init();
    process::Init();
    chan::Init();
    ErrClosed();
  });
}

}  // namespace vune::dsleveldb
