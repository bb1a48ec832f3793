/*
 * Tests the store against real LevelDB databases in temporary directories. The fixture opens a
 * fresh store for each of its tests, writes through it and compares what reads, listings and
 * batches give back. The tests of opening make their own directories and vary the path, the files
 * already there and the options. Where the store alone could not prove a point, a test opens the
 * database with LevelDB itself, before or after the store has it. LevelDB admits one opener at a
 * time, so the order of closing and reopening matters throughout.
 */
#include "ds-leveldb/leveldb.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/test_util.h"

namespace vune::dsleveldb {
namespace {

namespace fs = std::filesystem;
using datastore::NewKey;
using datastore::Value;

// A fresh temporary directory, removed with its content afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ds-leveldb-test-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failure here ends the program.
    if (p == nullptr) abort();
    path_ = p;
  }
  ~TempDir() {
    // The error_code overload reports a failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads until the queue is closed and empty, so it returns only once the listing has ended. Error
// results are kept in the list beside the entries.
std::vector<query::Result> Drain(const query::ResultsPtr& r) {
  std::vector<query::Result> out;
  while (auto x = r->Next()->Recv()) out.push_back(std::move(*x));
  return out;
}

// An error result is recorded as a test failure, but its key is still added and the caller's
// comparison goes on.
std::vector<std::string> Keys(const std::vector<query::Result>& rs) {
  std::vector<std::string> keys;
  for (const auto& r : rs) {
    EXPECT_FALSE(r.Error) << r.Error.message();
    keys.push_back(r.Key);
  }
  return keys;
}

// Opens a database with the library directly, as another writer would.
std::unique_ptr<leveldb::DB> OpenRaw(const std::string& path, leveldb::Options o) {
  // The options came by value, so setting this leaves the caller's record alone. It lets the
  // helper both create a database and reopen one.
  o.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(o, path, &db);
  EXPECT_TRUE(s.ok()) << s.ToString();
  // After a failed open db is null and the caller gets an empty pointer. Deleting the database
  // releases its lock, so the pointer must go before a store opens the same path.
  return std::unique_ptr<leveldb::DB>(db);
}

uint64_t TableBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".ldb") n += e.file_size();
  }
  return n;
}

// Values that Snappy shrinks well, and their total size.
constexpr int kCompressibleValues = 2000;
// 2000 values of 2000 letters give 4,000,000 bytes. The digits at the end of each value are not
// counted, so the true total is slightly higher.
constexpr uint64_t kCompressibleBytes = uint64_t{kCompressibleValues} * 2000;
// One repeated letter compresses well and the number makes each value distinct: 27 gives 2000
// times 'b' followed by "27".
std::string CompressibleValue(int i) {
  return std::string(2000, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

class LevelDBTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite.
  static void SetUpTestSuite() { Init(); }

  void SetUp() override {
    path_ = dir_.Sub("db");
    Result<std::shared_ptr<Datastore>> ds = NewDatastore(path_, nullptr);
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    ds_ = *ds;
  }

  // Each value is "v" followed by its key. An ASSERT that fails here leaves only this helper, and
  // the calling test carries on.
  void PutAll(const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_FALSE(ds_->Put(NewKey(k), Value("v" + k)));
  }

  // Drains the stream before looking at the process. A listing that fails on a closed store passes
  // the check on Err as well, since its error arrives as a result in the stream.
  std::vector<query::Result> Run(query::Query q) {
    Result<query::ResultsPtr> r = ds_->Query(std::move(q));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    std::vector<query::Result> out = Drain(*r);
    // The queue closes in the teardown, just before the process has closed.
    EXPECT_FALSE((*r)->Process()->Err());
    return out;
  }

  // Declared before ds_ and so destroyed after it: the store closes its database before the
  // directory is removed.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<Datastore> ds_;
};

TEST_F(LevelDBTest, PutGetHasDelete) {
  const auto k = NewKey("/local/pins");
  Result<Value> got = ds_->Get(k);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), datastore::ErrNotFound());
  Result<bool> has = ds_->Has(k);
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  EXPECT_EQ(ds_->Delete(k), datastore::ErrNotFound());

  ASSERT_FALSE(ds_->Put(k, Value("first")));
  // The length is given because a plain literal would end at the NUL. This second Put also shows
  // that a value is replaced.
  ASSERT_FALSE(ds_->Put(k, Value(std::string("sec\0nd", 6))));
  got = ds_->Get(k);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Value(std::string("sec\0nd", 6)));
  has = ds_->Has(k);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);

  EXPECT_FALSE(ds_->Delete(k));
  EXPECT_EQ(ds_->Get(k).error(), datastore::ErrNotFound());
  EXPECT_EQ(ds_->Delete(k), datastore::ErrNotFound());

  // An empty value is a value.
  ASSERT_FALSE(ds_->Put(k, Value(std::string())));
  got = ds_->Get(k);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Value(std::string()));
}

TEST_F(LevelDBTest, PutOfNonBytesWritesNothing) {
  const auto k = NewKey("/x");
  EXPECT_EQ(ds_->Put(k, Value::Other("int")), datastore::ErrInvalidType());
  // A default Value is absent, which is not the same as an empty byte string: that one may be
  // stored.
  EXPECT_EQ(ds_->Put(k, Value()), datastore::ErrInvalidType());
  EXPECT_EQ(ds_->Get(k).error(), datastore::ErrNotFound());
}

TEST_F(LevelDBTest, KeysAreStoredUnderTheirTextBytes) {
  ASSERT_FALSE(ds_->Put(NewKey("/local/pins"), Value("root")));
  // The database must be closed first, or the raw open below would fail on its lock. The fixture's
  // later release of ds_ closes the store again, which does no harm.
  ASSERT_FALSE(ds_->Close());
  auto raw = OpenRaw(path_, leveldb::Options());
  std::string v;
  ASSERT_TRUE(raw->Get(leveldb::ReadOptions(), "/local/pins", &v).ok());
  EXPECT_EQ(v, "root");
}

// One row of the listing table. An offset or limit of zero or less sets no bound.
struct ListCase {
  const char* name;
  std::string prefix;
  int64_t offset;
  int64_t limit;
  std::vector<std::string> want;
};

TEST_F(LevelDBTest, PrefixOffsetAndLimit) {
  PutAll({"/f", "/c", "/a", "/e", "/b", "/d", "/localX", "/local/pins"});
  // Byte order, not the order of insertion. '/' is a smaller byte than 'X', so "/local/pins" comes
  // before "/localX".
  const std::vector<std::string> all = {"/a", "/b", "/c", "/d", "/e", "/f", "/local/pins", "/localX"};
  const std::vector<ListCase> cases = {
      {"empty prefix lists all", "", 0, 0, all},
      {"root prefix lists all", "/", 0, 0, all},
      {"prefix without slash lists nothing", "local", 0, 0, {}},
      {"byte prefix range", "/local", 0, 0, {"/local/pins", "/localX"}},
      {"prefix with slash", "/local/", 0, 0, {"/local/pins"}},
      {"offset 2 limit 3", "", 2, 3, {"/c", "/d", "/e"}},
      {"offset beyond the end", "", 10, 0, {}},
      {"offset inside a prefix", "/local", 1, 0, {"/localX"}},
      {"limit 1", "/", 0, 1, {"/a"}},
      {"limit beyond the end", "/local", 0, 5, {"/local/pins", "/localX"}},
      {"negative offset and limit mean none", "", -1, -1, all},
  };
  // For offset 2 and limit 3 the walk steps over /a and /b, then sends /c, /d and /e. The prefix
  // "local" finds nothing because the stored keys start with '/', which sorts before 'l'.
  for (const auto& c : cases) {
    query::Query q;
    q.Prefix = c.prefix;
    q.Offset = c.offset;
    q.Limit = c.limit;
    EXPECT_EQ(Keys(Run(q)), c.want) << c.name;
  }
}

TEST_F(LevelDBTest, ValuesAreCopiesAndKeysOnlyHasNone) {
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    // Starting at 1000 keeps the numbers at four digits, so that byte order and number order agree
    // and keys[i] matches rs[i].
    std::string k = "/k" + std::to_string(1000 + i);
    keys.push_back(k);
    // Length and letter both change from one value to the next, so a value that shared a buffer
    // with its neighbour would show up.
    ASSERT_FALSE(ds_->Put(NewKey(k), Value(std::string(1000 + i, static_cast<char>('a' + i % 26)))));
  }
  query::Query q;
  std::vector<query::Result> rs = Run(q);
  ASSERT_EQ(rs.size(), keys.size());
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].Key, keys[i]);
    ASSERT_TRUE(rs[i].Value.is_bytes());
    EXPECT_EQ(rs[i].Value.bytes(), std::string(1000 + i, static_cast<char>('a' + i % 26)));
  }

  q.KeysOnly = true;
  rs = Run(q);
  EXPECT_EQ(Keys(rs), keys);
  for (const auto& r : rs) EXPECT_TRUE(r.Value.absent());
}

class RejectKey : public query::Filter {
 public:
  explicit RejectKey(std::string k) : k_(std::move(k)) {}
  bool Keep(const query::Entry& e) const override { return e.Key != k_; }

 private:
  std::string k_;
};

// The reverse of the order in which LevelDB walks, so a listing in this order must have been
// sorted afterwards.
class Descending : public query::Order {
 public:
  void Sort(std::vector<query::Entry>& es) const override {
    std::sort(es.begin(), es.end(),
              [](const query::Entry& a, const query::Entry& b) { return a.Key > b.Key; });
  }
};

TEST_F(LevelDBTest, LimitCountsBeforeFiltersAndOrdersApplyAfter) {
  PutAll({"/a", "/b", "/c", "/d"});
  query::Query q;
  q.Limit = 2;
  q.Filters.push_back(std::make_shared<RejectKey>("/a"));
  // The limit takes /a and /b from the walk, then the filter drops /a. Were the filter applied
  // first, the result would be /b and /c.
  EXPECT_EQ(Keys(Run(q)), std::vector<std::string>{"/b"});

  query::Query q2;
  q2.Offset = 1;
  q2.Filters.push_back(std::make_shared<RejectKey>("/c"));
  q2.Orders.push_back(std::make_shared<Descending>());
  std::vector<query::Result> rs = Run(q2);
  // The offset skips /a, the walk yields /b, /c and /d, the filter drops /c and the order turns
  // the rest round.
  EXPECT_EQ(Keys(rs), (std::vector<std::string>{"/d", "/b"}));
  for (const auto& r : rs) EXPECT_TRUE(r.Value.is_bytes());
}

TEST_F(LevelDBTest, ForeignKeyTextIsListedNormalised) {
  ASSERT_FALSE(ds_->Close());
  {
    // The inner block deletes the raw database, and so frees its lock, before the store opens the
    // path again.
    auto raw = OpenRaw(path_, leveldb::Options());
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "local/pins", "root").ok());
  }
  Result<std::shared_ptr<Datastore>> ds = NewDatastore(path_, nullptr);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  ds_ = *ds;
  std::vector<query::Result> rs = Run(query::Query());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Key, "/local/pins");
  EXPECT_EQ(rs[0].Value, Value("root"));
  // Listing passes the stored text through NewKey, which adds the leading slash, while Get looks
  // for the exact bytes "/local/pins". Such a key is therefore listed but cannot be read under its
  // listed name.
  EXPECT_EQ(ds_->Get(NewKey("/local/pins")).error(), datastore::ErrNotFound());
}

TEST_F(LevelDBTest, BatchAppliesRecordsInOrder) {
  const auto k1 = NewKey("/one");
  const auto k2 = NewKey("/two");
  ASSERT_FALSE(ds_->Put(k2, Value("old")));

  Result<std::shared_ptr<datastore::Batch>> b = ds_->Batch();
  ASSERT_TRUE(b.ok());
  // The two keys get opposite sequences: /one is put and then deleted, /two is deleted and then
  // put. Only applying the records in order leaves /one absent and /two as "new".
  ASSERT_FALSE((*b)->Put(k1, Value("1")));
  ASSERT_FALSE((*b)->Delete(k1));
  ASSERT_FALSE((*b)->Delete(k2));
  ASSERT_FALSE((*b)->Put(k2, Value("new")));
  ASSERT_FALSE((*b)->Delete(NewKey("/absent")));
  // Refused at once, so it never joins the batch, and the records added before it still commit.
  EXPECT_EQ((*b)->Put(NewKey("/bad"), Value::Other("int")), datastore::ErrInvalidType());
  // Nothing is written before Commit.
  EXPECT_EQ(*ds_->Get(k2), Value("old"));

  ASSERT_FALSE((*b)->Commit());
  EXPECT_EQ(ds_->Get(k1).error(), datastore::ErrNotFound());
  EXPECT_EQ(*ds_->Get(k2), Value("new"));
  EXPECT_EQ(ds_->Get(NewKey("/bad")).error(), datastore::ErrNotFound());

  // The batch keeps its records: a second Commit writes them again.
  ASSERT_FALSE(ds_->Put(k2, Value("changed")));
  ASSERT_FALSE((*b)->Commit());
  EXPECT_EQ(*ds_->Get(k2), Value("new"));
}

TEST_F(LevelDBTest, EveryOperationFailsAfterClose) {
  ASSERT_FALSE(ds_->Put(NewKey("/a"), Value("1")));
  // Made while the store is open, so that Commit can be tried after the store's Close.
  Result<std::shared_ptr<datastore::Batch>> b = ds_->Batch();
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE((*b)->Put(NewKey("/b"), Value("2")));

  ASSERT_FALSE(ds_->Close());
  EXPECT_EQ(ds_->Close(), ErrClosed());
  EXPECT_EQ(ErrClosed().message(), "leveldb: closed");
  EXPECT_EQ(ds_->Put(NewKey("/a"), Value("1")), ErrClosed());
  EXPECT_EQ(ds_->Get(NewKey("/a")).error(), ErrClosed());
  EXPECT_EQ(ds_->Has(NewKey("/a")).error(), ErrClosed());
  EXPECT_EQ(ds_->Delete(NewKey("/a")), ErrClosed());
  EXPECT_EQ((*b)->Commit(), ErrClosed());
  // Query itself still succeeds on a closed store; the error comes as the single result of its
  // stream.
  std::vector<query::Result> rs = Run(query::Query());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Error, ErrClosed());

  // The database itself was closed: another opener gets it.
  auto raw = OpenRaw(path_, leveldb::Options());
  ASSERT_NE(raw, nullptr);
  std::string v;
  EXPECT_TRUE(raw->Get(leveldb::ReadOptions(), "/a", &v).ok());
  // The record for /b was only ever in the batch, whose Commit was refused. The batch is still
  // alive here, yet it shares only the store's state, from which Close took the database, so it
  // does not hold the lock.
  EXPECT_TRUE(raw->Get(leveldb::ReadOptions(), "/b", &v).IsNotFound());
}

TEST(LevelDBOpenTest, CreatesDatabaseAndMissingParents) {
  Init();
  TempDir dir;
  // An existing empty directory gets a new database.
  Result<std::shared_ptr<Datastore>> ds = NewDatastore(dir.path(), nullptr);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  Result<query::ResultsPtr> r = (*ds)->Query(query::Query());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(Drain(*r).empty());
  // CURRENT names the manifest in use, so its presence shows that a database was made here.
  EXPECT_TRUE(fs::exists(dir.Sub("CURRENT")));

  const std::string deep = dir.Sub("a/b/c/datastore");
  ds = NewDatastore(deep, nullptr);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  ASSERT_FALSE((*ds)->Put(NewKey("/k"), Value("v")));
  // Needed before the reopening below: the right side of that assignment runs while ds still holds
  // the old store, and an open database would keep its lock.
  ASSERT_FALSE((*ds)->Close());

  // Reopening finds what was written.
  ds = NewDatastore(deep, nullptr);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_EQ(*(*ds)->Get(NewKey("/k")), Value("v"));
}

TEST(LevelDBOpenTest, OpenFailuresMakeNoStore) {
  Init();
  TempDir dir;
  const std::string file = dir.Sub("file");
  test::WriteFile(file, "x");
  // The path is a regular file: LevelDB's own error.
  Result<std::shared_ptr<Datastore>> ds = NewDatastore(file, nullptr);
  EXPECT_FALSE(ds.ok());
  // A parent is a regular file: the directories cannot be made.
  ds = NewDatastore(file + "/sub/db", nullptr);
  ASSERT_FALSE(ds.ok());
  // This error comes from making the parent directories, before LevelDB is asked, and so carries
  // an errno.
  EXPECT_EQ(ds.error().SysErrno(), ENOTDIR) << ds.error().message();

  // A database held by another opener: LevelDB's lock error.
  Result<std::shared_ptr<Datastore>> first = NewDatastore(dir.Sub("db"), nullptr);
  ASSERT_TRUE(first.ok());
  // first is still in scope and holds the lock, which LevelDB enforces within one process too.
  ds = NewDatastore(dir.Sub("db"), nullptr);
  EXPECT_FALSE(ds.ok());
}

// A database whose CURRENT file is gone still has its manifest, tables and
// log: the store does not start an empty database over them (LevelDB would
// then delete the tables as obsolete), and the open fails. A directory that
// holds only LevelDB's info log and lock file gets a new database.
TEST(LevelDBOpenTest, DatabaseWithoutCurrentIsNotReplaced) {
  Init();
  TempDir dir;
  const std::string path = dir.Sub("db");
  {
    auto raw = OpenRaw(path, leveldb::Options());
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "/local/pins", "root").ok());
    raw->CompactRange(nullptr, nullptr);  // the key into a table
  }
  // Takes a snapshot of names and contents to compare before and after the refused open. The info
  // logs and the lock file are left out because an open may touch them even when it fails.
  auto files = [&] {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(path)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("LOG", 0) == 0 || name == "LOCK") continue;  // LevelDB's info log
      m[name] = test::ReadFile(e.path().string());
    }
    return m;
  };
  ASSERT_TRUE(fs::remove(path + "/CURRENT"));
  const auto before = files();
  ASSERT_GT(before.size(), 0u);
  Result<std::shared_ptr<Datastore>> ds = NewDatastore(path, nullptr);
  ASSERT_FALSE(ds.ok());
  // The text shows that the store turned create_if_missing off for this path, where it otherwise
  // sets it.
  EXPECT_EQ(ds.error().message(),
            "Invalid argument: " + path + ": does not exist (create_if_missing is false)");
  EXPECT_EQ(files(), before);

  const std::string only_log = dir.Sub("only-log");
  fs::create_directories(only_log);
  // "LOG" has no extension, so the store's search for .log files passes over it, and "LOCK"
  // matches nothing either.
  test::WriteFile(only_log + "/LOG", "an earlier open's info log\n");
  test::WriteFile(only_log + "/LOCK", "");
  ds = NewDatastore(only_log, nullptr);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_TRUE(fs::exists(only_log + "/CURRENT"));
}

// A database that another writer filled with Snappy-compressed tables, read
// by a store that writes uncompressed tables, as the repository opens it.
TEST(LevelDBOpenTest, ReadsSnappyTablesWithCompressionOff) {
  Init();
  TempDir dir;
  const std::string path = dir.Sub("db");
  {
    leveldb::Options o;
    o.compression = leveldb::kSnappyCompression;
    // The buffer is 65,536 bytes and about 4,000,000 are written, so it fills some sixty times.
    o.write_buffer_size = 64 << 10;  // flush tables early
    auto raw = OpenRaw(path, o);
    for (int i = 0; i < kCompressibleValues; ++i) {
      ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "/s/" + std::to_string(i), CompressibleValue(i)).ok());
    }
  }
  // Well compressed: far less than the raw value bytes reached the tables.
  ASSERT_GT(TableBytes(path), 0u);
  ASSERT_LT(TableBytes(path), kCompressibleBytes / 4);

  Options opts;
  // The option governs only tables written from now on. Each stored block records its own
  // compression, so older tables stay readable.
  opts.compression = leveldb::kNoCompression;
  opts.write_buffer_size = 64 << 10;
  Result<std::shared_ptr<Datastore>> ds = NewDatastore(path, &opts);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  // Steps of 97 give 21 reads spread over the range, from 0 to 1940; the listing below covers
  // every key.
  for (int i = 0; i < kCompressibleValues; i += 97) {
    Result<Value> got = (*ds)->Get(NewKey("/s/" + std::to_string(i)));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->bytes(), CompressibleValue(i));
  }
  query::Query q;
  q.Prefix = "/s/";
  Result<query::ResultsPtr> r = (*ds)->Query(q);
  ASSERT_TRUE(r.ok());
  std::vector<query::Result> rs = Drain(*r);
  ASSERT_EQ(rs.size(), static_cast<size_t>(kCompressibleValues));
  for (const auto& res : rs) {
    ASSERT_FALSE(res.Error) << res.Error.message();
    // The listing follows byte order, where "/s/10" comes before "/s/2", so the number is taken
    // from the key after its three-character prefix and not from the position.
    EXPECT_EQ(res.Value.bytes(), CompressibleValue(std::stoi(res.Key.substr(3))));
  }
}

// The caller's options reach LevelDB field for field: compression as given
// (absent options: LevelDB's default, Snappy), and error_if_exists too.
TEST(LevelDBOpenTest, OptionsPassThrough) {
  Init();
  TempDir dir;
  Options none;
  none.compression = leveldb::kNoCompression;
  none.write_buffer_size = 64 << 10;
  // Copied from the record above, so that the two differ in compression alone.
  Options snappy = none;
  snappy.compression = leveldb::kSnappyCompression;
  struct {
    const char* name;
    const Options* opts;
    bool compressed;
  } cases[] = {
      {"compression off", &none, false},
      {"snappy", &snappy, true},
      {"absent options", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name serves as its directory, and the "snappy" one is opened again at the end.
    const std::string path = dir.Sub(c.name);
    Result<std::shared_ptr<Datastore>> ds = NewDatastore(path, c.opts);
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    for (int i = 0; i < kCompressibleValues; ++i) {
      ASSERT_FALSE((*ds)->Put(NewKey("/u/" + std::to_string(i)), Value(CompressibleValue(i))));
    }
    ASSERT_FALSE((*ds)->Close());
    if (c.opts == nullptr) {
      // The default write buffer may hold everything: flush it to a table
      // by reopening (recovery writes the journal out as a table).
      ds = NewDatastore(path, nullptr);
      ASSERT_TRUE(ds.ok()) << ds.error().message();
      ASSERT_FALSE((*ds)->Close());
    }
    ASSERT_GT(TableBytes(path), 0u);
    if (c.compressed) {
      EXPECT_LT(TableBytes(path), kCompressibleBytes / 4);
    } else {
      // The bounds lie far apart: under 1,000,000 bytes when compressed, over 2,000,000 when not.
      // Half the raw size leaves room for the last records, which may still be in the log.
      EXPECT_GT(TableBytes(path), kCompressibleBytes / 2);
    }
  }

  // error_if_exists is the caller's: an existing database is then refused.
  Options refuse;
  refuse.error_if_exists = true;
  // The loop closed this database, so the refusal comes from the option and not from a lock.
  EXPECT_FALSE(NewDatastore(dir.Sub("snappy"), &refuse).ok());
  // refuse leaves create_if_missing at LevelDB's default, which is off; the store turns it on in
  // its own copy, so a new path still works.
  Result<std::shared_ptr<Datastore>> fresh = NewDatastore(dir.Sub("new"), &refuse);
  EXPECT_TRUE(fresh.ok()) << fresh.error().message();
}

}  // namespace
}  // namespace vune::dsleveldb
