#include "ds-flatfs/flatfs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "datastore/datastore.h"
#include "ds-flatfs/internal.h"
#include "log/log.h"
#include "log/test_util.h"

extern char** environ;

namespace vune::flatfs {
namespace {

using datastore::Key;
using datastore::NewKey;
using datastore::Value;
using test::ReadFile;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses lstat, so a symbolic link counts even when its target is gone. A path that cannot be
// inspected for some other reason also reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Paths of the temporary files anywhere under dir.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  internal::Walk(dir, [&](const internal::WalkEntry& e) {
    // CreateTemp names its files "put-" plus nine digits. Walk errors are ignored here: returning
    // an empty Error keeps the walk going past them.
    if (e.name.substr(0, 4) == "put-") out.push_back(e.Path());
    return Error();
  });
  return out;
}

// The log lines in text as "LEVEL module message" (text written in the
// "nocolor" format).
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // date time LEVEL module file:line: message
    std::istringstream f(line);
    // The fifth word, "file:line:", is read only to be dropped, so expectations do not depend on
    // where a log call stands.
    std::string date, time, level, module, location;
    f >> date >> time >> level >> module >> location;
    std::string message;
    std::getline(f, message);
    // getline starts right behind the location and so keeps the separating blank. Just one is
    // removed, which leaves further leading blanks of the message visible to a test.
    if (!message.empty() && message[0] == ' ') message.erase(0, 1);
    out.push_back(level + " " + module + " " + message);
  }
  return out;
}

class FlatfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/flatfs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ds_ = Open(root_);
  }
  void TearDown() override {
    // The chmod comes first because a failed test can leave directories without read or search
    // permission, which rm could not empty for an ordinary user.
    std::system(("chmod -R u+rwx " + root_ + " 2>/dev/null; rm -rf " + root_).c_str());
    // Drops the format and level a test may have set, so the next one does not start with them.
    log::testing::SetupEnv(nullptr, nullptr);
  }

  // The directory itself need not exist: New succeeds without it, which MissingStoreDirectory
  // relies on.
  static std::shared_ptr<Datastore> Open(const std::string& path, bool sync = false) {
    Result<std::shared_ptr<Datastore>> ds = Datastore::New(path, 5, sync);
    EXPECT_TRUE(ds.ok());
    return ds.value();
  }

  // How a listing is read: with Take (the walk runs on the reader's thread)
  // or through Next() (the stream's pump walks ahead into its queue).
  enum class Read { kTake, kNext };
  static constexpr Read kReads[] = {Read::kTake, Read::kNext};
  static const char* Name(Read how) { return how == Read::kTake ? "Take" : "Next"; }

  // Every key of a listing of ds, in order; the stream ends without an
  // error result, and only once its process has closed.
  static std::vector<std::string> List(Datastore& ds, Read how = Read::kTake) {
    query::Query q;
    q.KeysOnly = true;
    Result<query::ResultsPtr> r = ds.Query(q);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return {};
    std::vector<query::Result> results;
    if (how == Read::kTake) {
      query::Result x;
      while ((*r)->Take(&x, nullptr) == query::TakeStatus::kResult) results.push_back(x);
      EXPECT_TRUE((*r)->Process()->Closed().Fired());
    } else {
      while (std::optional<query::Result> x = (*r)->Next()->Recv()) results.push_back(*x);
      (*r)->Process()->Closed().Wait();
    }
    std::vector<std::string> keys;
    for (const auto& x : results) {
      EXPECT_FALSE(x.Error) << x.Error.message();
      EXPECT_TRUE(x.Value.absent());
      keys.push_back(x.Key);
    }
    return keys;
  }

  std::string root_;
  std::shared_ptr<Datastore> ds_;
};

TEST_F(FlatfsTest, ValuesLiveInPrefixDirectoriesAsPlainFiles) {
  // The prefix is the first five characters of the name after the slash, padded with "_". AB has
  // two, so three are added; the key "/" has an empty name, which gives five underscores and a
  // file called just ".data".
  struct {
    const char* key;
    const char* file;
  } cases[] = {
      {"/CIQAB7XYZ", "/CIQAB/CIQAB7XYZ.data"},
      {"/AB", "/AB___/AB.data"},
      {"/", "/_____/.data"},
  };
  for (const auto& c : cases) {
    // The NUL and the 0xff byte show that values are kept as raw bytes, neither cut at a
    // terminator nor treated as text.
    std::string value = std::string("value of ") + c.key + std::string(1, '\0') + "\xff";
    ASSERT_FALSE(ds_->Put(NewKey(c.key), Value(value))) << c.key;
    EXPECT_EQ(ReadFile(root_ + c.file), value) << c.key;
    struct stat st;
    ASSERT_EQ(::stat((root_ + c.file).c_str(), &st), 0);
    // CreateTemp opens the file with mode 0600, and the rename to the final name keeps that mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.key;
    Result<Value> got = ds_->Get(NewKey(c.key));
    ASSERT_TRUE(got.ok()) << c.key;
    EXPECT_EQ(got->bytes(), value);
    EXPECT_TRUE(ds_->Has(NewKey(c.key)).value());
  }
  // A second Put replaces the content; an empty value is an empty file.
  ASSERT_FALSE(ds_->Put(NewKey("/AB"), Value(std::string("new"))));
  EXPECT_EQ(ds_->Get(NewKey("/AB"))->bytes(), "new");
  ASSERT_FALSE(ds_->Put(NewKey("/AB"), Value(std::string())));
  EXPECT_EQ(ds_->Get(NewKey("/AB"))->bytes(), "");
  EXPECT_THAT(TempFiles(root_), IsEmpty());
  // The key "/" is stored but, its file name beginning with ".", not listed.
  EXPECT_THAT(List(*ds_), ElementsAre("/AB", "/CIQAB7XYZ"));
}

TEST_F(FlatfsTest, AbsentKeys) {
  Key k = NewKey("/CIQABSENT");
  EXPECT_TRUE(ds_->Get(k).error() == datastore::ErrNotFound());
  EXPECT_TRUE(ds_->Delete(k) == datastore::ErrNotFound());
  // Absence is an answer for Has, not an error, unlike for Get and Delete above.
  Result<bool> has = ds_->Has(k);
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);

  ASSERT_FALSE(ds_->Put(k, Value(std::string("x"))));
  ASSERT_FALSE(ds_->Delete(k));
  EXPECT_FALSE(ds_->Has(k).value());
  EXPECT_TRUE(ds_->Get(k).error() == datastore::ErrNotFound());
  EXPECT_TRUE(Exists(root_ + "/CIQAB")) << "prefix directories stay";

  // Any entry of the file's name counts for Has; Get reports the read error.
  ASSERT_EQ(::mkdir((root_ + "/DIRDI").c_str(), 0777), 0);
  // A directory in the place of a value file. Opening it for reading succeeds, so it is the read
  // that fails with EISDIR.
  ASSERT_EQ(::mkdir((root_ + "/DIRDI/DIRDIR.data").c_str(), 0777), 0);
  EXPECT_TRUE(ds_->Has(NewKey("/DIRDIR")).value());
  EXPECT_EQ(ds_->Get(NewKey("/DIRDIR")).error().SysErrno(), EISDIR);
}

TEST_F(FlatfsTest, GetReadsTheWholeFileAndNeverWaitsForAWriter) {
  // Around the size of one read, and well beyond it.
  for (size_t n : {size_t{65535}, size_t{65536}, size_t{1} << 20}) {
    std::string value(n, 'a');
    value[n / 3] = 'y';
    value[n - 1] = 'z';
    ASSERT_FALSE(ds_->Put(NewKey("/BIGVALUE"), Value(value))) << n;
    Result<Value> got = ds_->Get(NewKey("/BIGVALUE"));
    ASSERT_TRUE(got.ok()) << n << ": " << got.error().message();
    EXPECT_TRUE(got->bytes() == value) << n;
  }

  // A named pipe in place of a value file reads as what it holds: nothing
  // without a writer; a writer that has written nothing yet fails the read.
  const std::string file = root_ + "/PIPEK/PIPEKEY.data";
  ASSERT_EQ(::mkdir((root_ + "/PIPEK").c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  Result<Value> got = ds_->Get(NewKey("/PIPEKEY"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->bytes(), "");
  int w = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(w, 0);
  got = ds_->Get(NewKey("/PIPEKEY"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read " + file + ": resource temporarily unavailable");
  ::close(w);
}

TEST_F(FlatfsTest, RefusedWritesTouchNoFile) {
  // Not a byte string.
  EXPECT_TRUE(ds_->Put(NewKey("/CIQAB"), Value::Other("number")) == datastore::ErrInvalidType());
  EXPECT_TRUE(ds_->Put(NewKey("/CIQAB"), Value()) == datastore::ErrInvalidType());
  // Even the prefix directory is missing, so the type of the value is checked before anything is
  // created.
  EXPECT_FALSE(Exists(root_ + "/CIQAB"));

  // A NUL byte would end the path early and reach the file of /AB.
  ASSERT_FALSE(ds_->Put(NewKey("/AB"), Value(std::string("keep"))));
  // The length must be given: built from the bare literal, the string would end at the NUL and
  // become plain /AB. The size check below confirms that NewKey kept all six bytes.
  Key nul = NewKey(std::string("/AB\0CD", 6));
  ASSERT_EQ(nul.String().size(), 6u);
  Error err = ds_->Put(nul, Value(std::string("overwrite")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "flatfs: key holds a NUL byte");
  EXPECT_TRUE(ds_->Delete(nul));
  EXPECT_FALSE(ds_->Get(nul).ok());
  EXPECT_FALSE(ds_->Has(nul).ok());
  EXPECT_EQ(ReadFile(root_ + "/AB___/AB.data"), "keep");

  // A store with prefix length 2 would put the key /..x above its directory.
  Result<std::shared_ptr<Datastore>> two = Datastore::New(root_ + "/inner", 2, false);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(::mkdir((root_ + "/inner").c_str(), 0777), 0);
  // The name is "..x", so its first two characters form the prefix "..". Encode counts that as one
  // step up from depth 0, to -1, and refuses. Joined to the store path it would have named root_
  // itself, hence the check for root_/..x.data below.
  err = (*two)->Put(NewKey("/..x"), Value(std::string("x")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "flatfs: key /..x leads outside the store directory");
  EXPECT_FALSE(Exists(root_ + "/..x.data"));
}

TEST_F(FlatfsTest, MissingStoreDirectory) {
  std::shared_ptr<Datastore> ds = Open(root_ + "/missing");
  Error err = ds->Put(NewKey("/CIQAB"), Value(std::string("x")));
  // Only the prefix directory is made, with a single mkdir, so a missing store directory is
  // reported and not created.
  EXPECT_EQ(err.SysErrno(), ENOENT);
  EXPECT_EQ(err.message(), "mkdir " + root_ + "/missing/CIQAB: no such file or directory");
  EXPECT_FALSE(Exists(root_ + "/missing"));

  // A key of several elements needs its outer directories.
  err = ds_->Put(NewKey("/a/b"), Value(std::string("x")));
  // The name a/b is padded to the prefix a/b__, so mkdir is asked for root_/a/b__ while root_/a
  // does not exist.
  EXPECT_EQ(err.SysErrno(), ENOENT);

  // The debug level lets even minor messages through, so the empty log below means that listing a
  // missing store is entirely silent.
  log::testing::SetupEnv("nocolor", "debug");
  std::vector<std::string> keys;
  std::string logged = log::testing::Stderr([&] { keys = List(*ds); });
  EXPECT_THAT(keys, IsEmpty());
  EXPECT_EQ(logged, "");
}

TEST_F(FlatfsTest, PrefixLengthIsChecked) {
  // The accepted range is 0 to 16, both included; -1 and 17 are its nearest neighbours outside.
  for (int len : {-1, 17, 100}) {
    Result<std::shared_ptr<Datastore>> ds = Datastore::New(root_, len, true);
    ASSERT_FALSE(ds.ok()) << len;
    EXPECT_TRUE(ds.error() == ErrBadPrefixLen());
  }
  for (int len : {0, 5, 16}) EXPECT_TRUE(Datastore::New(root_, len, true).ok()) << len;
  EXPECT_EQ(ErrBadPrefixLen().message(), "bad prefix length");
  // Close does not end the store's use: the write and read after it must still work.
  EXPECT_FALSE(ds_->Close());
  ASSERT_FALSE(ds_->Put(NewKey("/AFTERCLOSE"), Value(std::string("ok"))));
  EXPECT_EQ(ds_->Get(NewKey("/AFTERCLOSE"))->bytes(), "ok");
}

// With sync set, WriteAtomically calls fsync before the rename. That cannot be seen from here, so
// the test checks that both a direct Put and a batch still produce the usual files.
TEST_F(FlatfsTest, SyncedStoreWritesTheSame) {
  std::shared_ptr<Datastore> ds = Open(root_, true);
  ASSERT_FALSE(ds->Put(NewKey("/SYNCED"), Value(std::string("v"))));
  EXPECT_EQ(ReadFile(root_ + "/SYNCE/SYNCED.data"), "v");
  std::shared_ptr<datastore::Batch> b = ds->Batch().value();
  ASSERT_FALSE(b->Put(NewKey("/SYNCB"), Value(std::string("w"))));
  ASSERT_FALSE(b->Commit());
  EXPECT_EQ(ReadFile(root_ + "/SYNCB/SYNCB.data"), "w");
}

// Keeps every entry, so a query carrying it is refused for having a filter at all and not for what
// the filter does.
class Filter : public query::Filter {
  bool Keep(const query::Entry&) const override { return true; }
};
// Likewise leaves the entries as they are; its presence alone must cause the refusal.
class Order : public query::Order {
  void Sort(std::vector<query::Entry>&) const override {}
};

TEST_F(FlatfsTest, OnlyTheListingOfAllKeysIsAccepted) {
  ASSERT_FALSE(ds_->Put(NewKey("/CIQAB"), Value(std::string("x"))));
  auto listing = [] {
    query::Query q;
    q.KeysOnly = true;
    return q;
  };
  // Every query starts from the acceptable listing and departs from it in one field, so a failing
  // index names the condition that was missed.
  std::vector<query::Query> refused(7, listing());
  refused[0].Prefix = "/blocks";
  // The prefix is compared as written: "//" is refused although "/" is accepted below.
  refused[1].Prefix = "//";
  refused[2].Limit = 1;
  refused[3].Offset = 1;
  refused[4].KeysOnly = false;
  refused[5].Filters.push_back(std::make_shared<Filter>());
  refused[6].Orders.push_back(std::make_shared<Order>());
  for (size_t i = 0; i < refused.size(); ++i) {
    Result<query::ResultsPtr> r = ds_->Query(refused[i]);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().message(), "flatfs only supports listing all keys in random order") << i;
  }
  // The first one stays unchanged. A zero or negative Limit or Offset means none, so -1 and -5
  // pass where 1 is refused above.
  std::vector<query::Query> accepted(4, listing());
  accepted[1].Prefix = "/";
  accepted[2].Limit = -1;
  accepted[3].Offset = -5;
  for (size_t i = 0; i < accepted.size(); ++i) {
    Result<query::ResultsPtr> r = ds_->Query(accepted[i]);
    ASSERT_TRUE(r.ok()) << i;
    // The results hand back the caller's query with the prefix as given, not normalised from "/"
    // to empty.
    EXPECT_EQ((*r)->Query().Prefix, accepted[i].Prefix);
    std::vector<query::Entry> entries;
    ASSERT_FALSE((*r)->Rest(&entries));
    ASSERT_EQ(entries.size(), 1u) << i;
    EXPECT_EQ(entries[0].Key, "/CIQAB");
  }
}

TEST_F(FlatfsTest, ListingFollowsTheWalkAndSkipsWhatIsNotAValue) {
  auto mkdir = [&](const std::string& rel) { ASSERT_EQ(::mkdir((root_ + rel).c_str(), 0777), 0); };
  mkdir("/AAAAA");
  mkdir("/AAAAB");
  WriteFile(root_ + "/AAAAA/AAAAAB.data", "");
  WriteFile(root_ + "/AAAAB/AAAABA.data", "");
  WriteFile(root_ + "/AAAAA/AAAAAC.data", "");
  WriteFile(root_ + "/AAAAA/put-123456789", "leftover");  // undecodable: warned
  WriteFile(root_ + "/AAAAA/UP.DATA", "");                // case counts: warned
  WriteFile(root_ + "/AAAAA/.hidden.data", "");           // hidden file: skipped
  mkdir("/.hid");                                         // hidden directory: entered
  WriteFile(root_ + "/.hid/h.data", "");
  WriteFile(root_ + "/x.data", "");  // misplaced files are listed under their names
  mkdir("/AAAAB/deeper");
  WriteFile(root_ + "/AAAAB/deeper/x.data", "");
  mkdir("/AAAAB/CIQAB.data");  // a directory is never a value
  std::string outside = root_ + "-outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  WriteFile(outside + "/far.data", "");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/LINKD").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/x.data").c_str(), (root_ + "/LINKF.data").c_str()), 0);

  log::testing::SetupEnv("nocolor", "debug");
  for (Read how : kReads) {
    std::vector<std::string> keys;
    std::string logged = log::testing::Stderr([&] { keys = List(*ds_, how); });
    EXPECT_THAT(keys, ElementsAre("/h", "/AAAAAB", "/AAAAAC", "/AAAABA", "/x", "/x")) << Name(how);
    EXPECT_THAT(LogLines(logged), ElementsAre("WARNING flatfs failed to decode entry in flatfs",
                                              "WARNING flatfs failed to decode entry in flatfs"))
        << Name(how);
  }
  EXPECT_EQ(ds_->Get(NewKey("/x")).error(), datastore::ErrNotFound());

  // A store directory reached through a link is listed all the same.
  std::string via = outside + "/via";
  ASSERT_EQ(::symlink(root_.c_str(), via.c_str()), 0);
  for (Read how : kReads) {
    std::vector<std::string> keys;
    std::string logged = log::testing::Stderr([&] { keys = List(*Open(via), how); });
    EXPECT_THAT(keys, ElementsAre("/h", "/AAAAAB", "/AAAAAC", "/AAAABA", "/x", "/x")) << Name(how);
    EXPECT_EQ(LogLines(logged).size(), 2u);
  }
  std::system(("rm -rf " + outside).c_str());
}

// Runs the current test again in a child process as the unprivileged user
// 65534 (permission checks do not apply to root) and returns its wait status.
// The child runs a copy of this program in a directory of its own, so the
// build directory need not be open to that user.
int RerunUnprivileged() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char tmpl[] = "/tmp/flatfs-rerun-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chmod(tmpl, 0755) != 0) return -1;
  std::string dir = tmpl;
  std::string copy = dir + "/test";
  WriteFile(copy, ReadFile("/proc/self/exe"));
  int status = -1;
  if (::chmod(copy.c_str(), 0755) == 0) {
    std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     copy,      filter};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ) == 0 &&
        ::waitpid(pid, &status, 0) != pid) {
      status = -1;
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return status;
}

TEST_F(FlatfsTest, UnreadableDirectoryEndsTheListingAfterLogging) {
  if (::geteuid() == 0) {
    int status = RerunUnprivileged();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  struct {
    mode_t mode;     // of the prefix directory BBBBB
    const char* op;  // the failing inspection
    const char* path;
  } cases[] = {
      {0300, "open", "/BBBBB"},               // cannot be listed
      {0400, "lstat", "/BBBBB/BBBBBX.data"},  // listed, entries cannot be inspected
  };
  for (const auto& c : cases) {
    for (const char* d : {"/AAAAA", "/BBBBB", "/CCCCC"}) {
      std::string dir = root_ + d;
      ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
      WriteFile(dir + d + "X.data", "");
    }
    ASSERT_EQ(::chmod((root_ + "/BBBBB").c_str(), c.mode), 0);
    log::testing::SetupEnv("nocolor", "warning");
    for (Read how : kReads) {
      std::vector<std::string> keys;
      std::string logged = log::testing::Stderr([&] { keys = List(*ds_, how); });
      EXPECT_THAT(keys, ElementsAre("/AAAAAX")) << c.op << " " << Name(how);
      std::string err = std::string(c.op) + " " + root_ + c.path + ": permission denied";
      EXPECT_THAT(LogLines(logged), ElementsAre("ERROR flatfs Walk func in Query got error: " + err,
                                                "WARNING flatfs walk failed: " + err))
          << Name(how);
    }
    std::system(("chmod -R u+rwx " + root_ + "; rm -rf " + root_ + "/*").c_str());
  }
}

TEST_F(FlatfsTest, BatchAppliesPutsThenDeletes) {
  ASSERT_FALSE(ds_->Put(NewKey("/OLDKEY"), Value(std::string("old"))));
  std::shared_ptr<datastore::Batch> b = ds_->Batch().value();
  EXPECT_FALSE(b->Put(NewKey("/KEYONE"), Value(std::string("first"))));
  EXPECT_FALSE(b->Put(NewKey("/KEYONE"), Value(std::string("last"))));
  EXPECT_FALSE(b->Put(NewKey("/KEYTWO"), Value(std::string("two"))));
  // A delete wins over a put of the same key, in either order.
  EXPECT_FALSE(b->Delete(NewKey("/BOTH1")));
  EXPECT_FALSE(b->Put(NewKey("/BOTH1"), Value(std::string("x"))));
  EXPECT_FALSE(b->Put(NewKey("/BOTH2"), Value(std::string("x"))));
  EXPECT_FALSE(b->Delete(NewKey("/BOTH2")));
  EXPECT_FALSE(b->Delete(NewKey("/OLDKEY")));
  EXPECT_FALSE(Exists(root_ + "/KEYON")) << "nothing is written before Commit";

  ASSERT_FALSE(b->Commit());
  EXPECT_EQ(ds_->Get(NewKey("/KEYONE"))->bytes(), "last");
  EXPECT_EQ(ds_->Get(NewKey("/KEYTWO"))->bytes(), "two");
  for (const char* k : {"/BOTH1", "/BOTH2", "/OLDKEY"})
    EXPECT_FALSE(ds_->Has(NewKey(k)).value()) << k;
  EXPECT_THAT(TempFiles(root_), IsEmpty());

  // The batch keeps its writes: committing again rewrites the puts and fails
  // on the delete of /OLDKEY, which is gone now.
  ASSERT_FALSE(ds_->Put(NewKey("/KEYTWO"), Value(std::string("changed"))));
  EXPECT_TRUE(b->Commit() == datastore::ErrNotFound());
  EXPECT_EQ(ds_->Get(NewKey("/KEYTWO"))->bytes(), "two");
}

TEST_F(FlatfsTest, FailedCommitLeavesNoTemporaryFileAndAppliesNoDelete) {
  ASSERT_FALSE(ds_->Put(NewKey("/VICTIM"), Value(std::string("stays"))));
  // A value that is not a byte string.
  std::shared_ptr<datastore::Batch> b = ds_->Batch().value();
  ASSERT_FALSE(b->Put(NewKey("/GOOD1"), Value(std::string("g"))));
  ASSERT_FALSE(b->Put(NewKey("/WRONG"), Value::Other("not bytes")));
  ASSERT_FALSE(b->Delete(NewKey("/VICTIM")));
  EXPECT_TRUE(b->Commit() == datastore::ErrInvalidType());

  // A put whose prefix directory cannot be made, and one whose rename fails
  // (its file is a non-empty directory).
  std::shared_ptr<datastore::Batch> c = ds_->Batch().value();
  ASSERT_FALSE(c->Put(NewKey("/GOOD2"), Value(std::string("g"))));
  ASSERT_FALSE(c->Put(NewKey("/no/such"), Value(std::string("x"))));
  ASSERT_FALSE(c->Delete(NewKey("/VICTIM")));
  // The name no/such has the prefix no/su, and its outer directory root_/no is missing.
  EXPECT_EQ(c->Commit().SysErrno(), ENOENT);

  ASSERT_EQ(::mkdir((root_ + "/ZBLOC").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((root_ + "/ZBLOC/ZBLOCK.data").c_str(), 0777), 0);
  // An entry inside keeps the directory from being replaced, so the write of the temporary file
  // succeeds and the failure comes at the rename.
  WriteFile(root_ + "/ZBLOC/ZBLOCK.data/inner", "");
  std::shared_ptr<datastore::Batch> d = ds_->Batch().value();
  ASSERT_FALSE(d->Put(NewKey("/GOOD3"), Value(std::string("g"))));
  ASSERT_FALSE(d->Put(NewKey("/ZBLOCK"), Value(std::string("x"))));
  ASSERT_FALSE(d->Delete(NewKey("/VICTIM")));
  Error err = d->Commit();
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a leading "rename ", which pins the failure to that step and
  // leaves the paths open.
  EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();

  // Covers all three batches, which failed at different stages; each had a good put whose
  // temporary file could have been left over.
  EXPECT_THAT(TempFiles(root_), IsEmpty());
  EXPECT_EQ(ds_->Get(NewKey("/VICTIM"))->bytes(), "stays");
  // GOOD1 and GOOD2 belong to batches that failed before their renames. Nothing is asserted about
  // GOOD3, whose batch failed during them.
  EXPECT_FALSE(ds_->Has(NewKey("/GOOD1")).value());
  EXPECT_FALSE(ds_->Has(NewKey("/GOOD2")).value());
}

// Uses up the process's file descriptors (below a lowered soft limit) and
// gives them back on Release.
class DescriptorHog {
 public:
  DescriptorHog() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = saved_;
    // Lowering to at most 512 keeps the number of opens small. The minimum is needed because the
    // limit may already be lower.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      // The first failed open is taken to mean that no descriptor is left.
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorHog() {
    // Harmless after an earlier Release, because the list is empty by then. The limit is restored
    // last.
    Release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void Release() {
    for (int fd : fds_) ::close(fd);
    // Without this a second Release would close the same numbers again, which may by then belong
    // to other files.
    fds_.clear();
  }

 private:
  struct rlimit saved_;
  std::vector<int> fds_;
};

TEST_F(FlatfsTest, PutRetriesWhileFileDescriptorsRunOut) {
  log::testing::SetupEnv("nocolor", nullptr);
  {
    // Descriptors come back during the first wait: the second attempt works.
    std::vector<int> waits;
    std::unique_ptr<DescriptorHog> hog;
    auto ds = Datastore::New(root_, 5, false, [&](std::chrono::milliseconds d) {
                waits.push_back(static_cast<int>(d.count()));
                hog->Release();
              }).value();
    Error err;
    std::string logged = log::testing::Stderr([&] {
      hog = std::make_unique<DescriptorHog>();
      err = ds->Put(NewKey("/RETRY1"), Value(std::string("v")));
      hog.reset();
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_THAT(waits, ElementsAre(100));
    EXPECT_THAT(LogLines(logged),
                ElementsAre("ERROR flatfs too many open files, retrying in 100ms"));
    EXPECT_EQ(ReadFile(root_ + "/RETRY/RETRY1.data"), "v");
  }
  {
    // They never come back: six attempts, five waits, the sixth error.
    std::vector<int> waits;
    auto ds = Datastore::New(root_, 5, false, [&](std::chrono::milliseconds d) {
                waits.push_back(static_cast<int>(d.count()));
              }).value();
    Error err;
    std::string logged = log::testing::Stderr([&] {
      DescriptorHog hog;
      err = ds->Put(NewKey("/RETRY2"), Value(std::string("v")));
    });
    EXPECT_EQ(err.SysErrno(), EMFILE) << err.message();
    EXPECT_THAT(waits, ElementsAre(100, 200, 300, 400, 500));
    std::vector<std::string> want;
    for (int ms : waits) {
      want.push_back("ERROR flatfs too many open files, retrying in " + std::to_string(ms) + "ms");
    }
    EXPECT_EQ(LogLines(logged), want);
    EXPECT_THAT(TempFiles(root_), IsEmpty());
  }
}

}  // namespace
}  // namespace vune::flatfs
