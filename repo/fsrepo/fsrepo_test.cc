/*
 * Tests opening and closing a repository through Open on real directories under the test temp
 * directory. A test usually lays out a root with MakeRepo, calls Open, and then checks the error
 * or the files, metrics names and stores that result, reaching the FSRepo behind a handle through
 * Record. The table-driven tests break one or two steps of the opening sequence and compare the
 * error. Open handles, locks and metrics names are shared by the whole process, so a repository
 * left open can make a later open fail.
 */
#include "repo/fsrepo/fsrepo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "datastore/key.h"
#include "ds-flatfs/flatfs.h"
#include "ds-leveldb/leveldb.h"
#include "ds-measure/measure.h"
#include "metrics/metrics.h"
#include "repo/fsrepo/lock/lock.h"

namespace vune::fsrepo {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// A process id that no running process has: that of a child that has ended.
int DeadPid() {
  // The result is a real id that was in use a moment ago, which is what a lock file left by a
  // crashed process holds.
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (pid == 0) ::_exit(0);
  // The child must be reaped: until waitpid collects it, it stays as a zombie and its id still
  // exists for the kernel.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Pastes its arguments in without escaping, so they must be valid inside JSON strings.
// extra_datastore lands directly after the Type value and must therefore begin with a comma.
// ConfigJson("QmPeer", "leveldb") gives
// {"Identity":{"PeerID":"QmPeer"},"Datastore":{"Type":"leveldb"}}.
std::string ConfigJson(const std::string& peer_id, const std::string& type,
                       const std::string& extra_datastore = "") {
  return R"({"Identity":{"PeerID":")" + peer_id + R"("},"Datastore":{"Type":")" + type + "\"" +
         extra_datastore + "}}";
}

// Tells whether a measuring wrapper is registered under prefix, judged by its Put latency
// histogram alone.
bool HasMetrics(const std::string& prefix) {
  return metrics::Registry::Default().FindHistogram(prefix + ".Put.latency") != nullptr;
}

// Unwraps the counted repo::ref that Open hands out. Returns null when either cast fails. The
// pointer owns nothing, so the handle must outlive its use.
FSRepo* Record(const std::shared_ptr<repo::Repo>& handle) {
  auto* r = dynamic_cast<repo::ref*>(handle.get());
  return r == nullptr ? nullptr : dynamic_cast<FSRepo*>(r->repo().get());
}

// Gives each test its own directory tree. Init runs once for the suite, ahead of any Open.
class FSRepoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name together keep test processes that run side by side out of
    // each other's directories.
    base_ = ::testing::TempDir() + "fsrepo_test_" + std::to_string(::getpid()) + "_" +
            info->test_suite_name() + "_" + info->name();
    fs::remove_all(base_);
    fs::create_directories(base_);
    // The root is only named here, not created, so a test can also start from a missing root. The
    // extra "node" level lets a table test wipe the root and its siblings in one call between
    // cases.
    root_ = base_ + "/node/.vune";
  }
  void TearDown() override { fs::remove_all(base_); }

  // A repository at root: configuration text and version text (nullopt: no
  // version file).
  void MakeRepo(const std::string& root, const std::string& config = ConfigJson("QmPeer", "leveldb"),
                std::optional<std::string> version = "4\n") {
    // Adds to whatever is already there. A nullopt version writes no file but does not delete an
    // existing one, so callers that need it absent must start from an empty root.
    fs::create_directories(root);
    WriteFile(root + "/config", config);
    if (version) WriteFile(root + "/version", *version);
  }

  std::string base_, root_;
};

TEST_F(FSRepoTest, BestKnownPathTakesTheEnvironmentAndExpandsTheHome) {
  // The values are copied into strings at once, because a later setenv may invalidate the pointers
  // getenv returned.
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  // An optional keeps "unset" apart from "set but empty", so the variable can be put back exactly
  // as it was.
  const char* old_path = std::getenv("VUNE_PATH");
  const std::optional<std::string> saved_path =
      old_path ? std::optional<std::string>(old_path) : std::nullopt;
  ::setenv("HOME", base_.c_str(), 1);
  struct Case {
    // nullopt means that VUNE_PATH is removed from the environment, not set to an empty text.
    std::optional<std::string> env;
    std::string want;  // empty: an error is wanted
    std::string err;
  };
  // HOME is base_ here. Unset and empty both fall back to base_/.vune, "~/elsewhere" becomes
  // base_/elsewhere, an absolute path passes unchanged, and a tilde followed by a user name is
  // refused.
  const Case cases[] = {
      {std::nullopt, base_ + "/.vune", ""},
      {"", base_ + "/.vune", ""},
      {"~/elsewhere", base_ + "/elsewhere", ""},
      {"/srv/node", "/srv/node", ""},
      {"~other/x", "", "cannot expand user-specific home dir"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("VUNE_PATH", c.env->c_str(), 1);
    } else {
      ::unsetenv("VUNE_PATH");
    }
    Result<std::string> got = BestKnownPath();
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  if (saved_path) {
    ::setenv("VUNE_PATH", saved_path->c_str(), 1);
  } else {
    ::unsetenv("VUNE_PATH");
  }
}

TEST_F(FSRepoTest, OpenLocksAssemblesAndSharesOneHandlePerPathText) {
  // White space around the version is allowed.
  MakeRepo(root_, ConfigJson("QmPeer", "leveldb"), " \t4\n\n");
  // The trailing slash belongs to the text the handle is shared under, but path() comes back
  // without it.
  Result<std::shared_ptr<repo::Repo>> a = Open(root_ + "/");
  ASSERT_TRUE(a.ok()) << a.error().message();
  FSRepo* r = Record(*a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->path(), root_);

  EXPECT_EQ(ReadFile(root_ + "/repo.lock"), lock::OwnerRecord(::getpid()));
  // Spells the record out as well, so a change of format in lock::OwnerRecord is noticed. Process
  // 4242 would write {"OwnerPID":4242} and a newline.
  EXPECT_EQ(ReadFile(root_ + "/repo.lock"), "{\"OwnerPID\":" + std::to_string(::getpid()) + "}\n");
  // Opening probes the root by creating this file and must remove it again.
  EXPECT_FALSE(fs::exists(root_ + "/._check_writeable"));
  // LevelDB writes CURRENT when it creates a database, so the file shows the store was really
  // opened and not just its directory made.
  EXPECT_TRUE(fs::exists(root_ + "/datastore/CURRENT"));
  EXPECT_FALSE(fs::exists(root_ + "/blocks"));
  EXPECT_FALSE(fs::exists(root_ + "/api"));

  Result<std::shared_ptr<config::Config>> cfg = (*a)->Config();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->Identity.PeerID, "QmPeer");
  // Repeated calls give the same object, not equal copies, hence the comparison of pointers.
  EXPECT_EQ((*a)->Config()->get(), cfg->get());
  ASSERT_NE((*a)->Datastore(), nullptr);
  EXPECT_EQ((*a)->Datastore(), (*a)->Datastore());

  // The same text again: the same handle, the road not run again.
  fs::remove(root_ + "/version");
  // With the version file gone, a second full run would end in ErrNoVersion, so success proves the
  // handle came from the table of open ones.
  Result<std::shared_ptr<repo::Repo>> b = Open(root_ + "/");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(dynamic_cast<repo::ref*>(a->get())->refs(), 2u);

  WriteFile(root_ + "/api", "/ip4/127.0.0.1/tcp/5001");
  // An Error tests true when it holds a failure, so EXPECT_FALSE means success. This close only
  // lowers the count from 2 to 1: lock and api file have to survive until the second one.
  EXPECT_FALSE((*a)->Close());
  EXPECT_TRUE(fs::exists(root_ + "/repo.lock"));
  EXPECT_TRUE(fs::exists(root_ + "/api"));
  EXPECT_FALSE((*b)->Close());
  EXPECT_FALSE(fs::exists(root_ + "/repo.lock"));
  EXPECT_FALSE(fs::exists(root_ + "/api"));
  // The last close also gives up the metrics names, which another repository with this peer id
  // would need.
  EXPECT_FALSE(HasMetrics("fsrepo.QmPeer.datastore"));

  // The record itself refuses a second close and hands out no configuration.
  EXPECT_EQ(r->Close().message(), "repo is closed");
  EXPECT_EQ(r->Config().error().message(), "cannot access config, repo not open");
  EXPECT_NE(r->Datastore(), nullptr);
}

TEST_F(FSRepoTest, EveryFailureOfTheRoadGivesItsErrorAndLeavesTheRoot) {
  const std::string lock_path = root_ + "/repo.lock";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void(const Error&)> check;
    // Whether repo.lock is there after the failed open. It is true where setup planted a lock that
    // Open must respect, and false where Open took the lock itself or never reached it.
    bool lock_stays;
  };
  // The three makers differ in strictness: text wants the whole message, prefix only its start
  // where the tail comes from a lower layer, and is compares with a predefined error.
  auto text = [](std::string want) {
    return [want](const Error& e) { EXPECT_EQ(e.message(), want); };
  };
  auto prefix = [](std::string want) {
    return [want](const Error& e) { EXPECT_EQ(e.message().substr(0, want.size()), want); };
  };
  auto is = [](const Error& (*want)()) {
    return [want](const Error& e) { EXPECT_EQ(e, want()) << e.message(); };
  };
  const Case cases[] = {
      {"no config", [&] { fs::create_directories(root_); },
       [&](const Error& e) {
         EXPECT_EQ(e.message(), "no vune repo found in " + root_ + ".\nplease run: vune init");
         // Callers can recover the typed error and read the root from it instead of parsing the
         // message.
         ASSERT_NE(e.As<NoRepoError>(), nullptr);
         EXPECT_EQ(e.As<NoRepoError>()->Path, root_);
       },
       false},
      {"old location",
       [&] {
         // Differs from the case above only by a configured repository in the sibling directory
         // .kestrum, which turns the error into ErrOldRepo.
         fs::create_directories(root_);
         MakeRepo(base_ + "/node/.kestrum");
       },
       is(ErrOldRepo), false},
      {"live lock",
       [&] {
         MakeRepo(root_);
         // Process 1 lives as long as the system does, so this lock has a running owner.
         WriteFile(lock_path, lock::OwnerRecord(1));
       },
       text("cannot acquire lock: file \"" + lock_path + "\" already locked"), true},
      {"lock without owner",
       [&] {
         MakeRepo(root_);
         WriteFile(lock_path, "{\"Owner\":12}\n");
       },
       text("cannot acquire lock: can't Lock file \"" + lock_path + "\": has invalid contents"),
       true},
      {"lock owned by 0",
       [&] {
         MakeRepo(root_);
         WriteFile(lock_path, "{\"OwnerPID\":0}\n");
       },
       text("cannot acquire lock: can't Lock file \"" + lock_path + "\": has invalid contents"),
       true},
      {"empty lock",
       [&] {
         MakeRepo(root_);
         // An empty file is reported differently from one with unusable contents, and it too is
         // left in place.
         WriteFile(lock_path, "");
       },
       prefix("cannot acquire lock: failed to create lock file " + lock_path + " "), true},
      {"no version", [&] { MakeRepo(root_, ConfigJson("QmPeer", "leveldb"), std::nullopt); },
       is(ErrNoVersion), false},
      {"version 3", [&] { MakeRepo(root_, ConfigJson("QmPeer", "leveldb"), "3"); },
       is(ErrNeedMigration), false},
      {"version 5", [&] { MakeRepo(root_, ConfigJson("QmPeer", "leveldb"), "5\n"); },
       text("Your programs version (4) is lower than your repos (5).\n"
            "Please update vune to a version that supports the existing repo, or run\n"
            "a migration in reverse.\n\nSee https://docs.vune.io/repo/migrations for details."),
       false},
      {"version not a number", [&] { MakeRepo(root_, ConfigJson("QmPeer", "leveldb"), "four\n"); },
       text("parsing \"four\": invalid syntax"), false},
      {"version unreadable",
       [&] {
         MakeRepo(root_, ConfigJson("QmPeer", "leveldb"), std::nullopt);
         // A directory in place of the file makes the read itself fail, which must not be reported
         // as a missing version.
         fs::create_directories(root_ + "/version");
       },
       text("read " + root_ + "/version: is a directory"), false},
      {"probe cannot be made",
       [&] {
         MakeRepo(root_);
         // A directory at the probe's path blocks its creation even when the tests run as root,
         // where permission bits would not.
         fs::create_directories(root_ + "/._check_writeable");
       },
       text("'" + root_ + "' is not writeable"), false},
      {"bad JSON", [&] { MakeRepo(root_, "{\"Identity\": ", "4"); },
       prefix("Failure to decode config: "), false},
      {"unknown datastore type", [&] { MakeRepo(root_, ConfigJson("QmPeer", "flatfs")); },
       text("unknown datastore type: flatfs"), false},
      {"type in other case", [&] { MakeRepo(root_, ConfigJson("QmPeer", "LevelDB")); },
       text("unknown datastore type: LevelDB"), false},
      {"unusable leveldb directory",
       [&] {
         MakeRepo(root_);
         // LevelDB needs a directory here. This failure comes after the lock was taken, so it also
         // checks that a late failure releases it.
         WriteFile(root_ + "/datastore", "not a directory");
       },
       prefix("unable to open leveldb datastore: "), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, otherwise a lock or datastore left by the one before would
    // decide the result.
    fs::remove_all(base_ + "/node");
    c.setup();
    // Recorded before Open, since one case plants a file at this path itself.
    const bool had_datastore = fs::exists(root_ + "/datastore");
    Result<std::shared_ptr<repo::Repo>> got = Open(root_);
    ASSERT_FALSE(got.ok());
    c.check(got.error());
    EXPECT_EQ(fs::exists(lock_path), c.lock_stays);
    // Only a regular file would be a leftover probe. The directory planted by one case is expected
    // to remain.
    EXPECT_FALSE(fs::exists(root_ + "/._check_writeable") &&
                 fs::is_regular_file(root_ + "/._check_writeable"));
    // Nothing is opened before the datastore type has been accepted.
    if (!had_datastore) {
      EXPECT_FALSE(fs::exists(root_ + "/datastore"));
    }
    EXPECT_FALSE(HasMetrics("fsrepo.QmPeer.datastore"));
  }

  // A failure registers nothing: once the root is sound the same text opens.
  fs::remove_all(base_ + "/node");
  MakeRepo(root_);
  Result<std::shared_ptr<repo::Repo>> ok = Open(root_);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_FALSE((*ok)->Close());
}

// Each case breaks two neighbouring steps of the road; the earlier one
// decides the error.
TEST_F(FSRepoTest, TheRoadChecksInItsOrder) {
  const std::string lock_path = root_ + "/repo.lock";
  const std::string live_lock =
      "cannot acquire lock: file \"" + lock_path + "\" already locked";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  // Reading one case through: "config before datastore type" has the unknown type flatfs and the
  // number 1 for the boolean NoSync. The decoding error is wanted, so the whole configuration must
  // decode before its type is judged.
  const Case cases[] = {
      {"config before lock",
       [&] {
         fs::create_directories(root_);
         WriteFile(root_ + "/version", "4");
         // This process is certainly running, so its own id makes the lock live. Were the lock
         // looked at first, the message would be about the lock.
         WriteFile(lock_path, lock::OwnerRecord(::getpid()));
       },
       "no vune repo found in " + root_ + ".\nplease run: vune init"},
      {"lock before version",
       [&] {
         MakeRepo(root_, ConfigJson("QmPeer", "leveldb"), "3");
         WriteFile(lock_path, lock::OwnerRecord(::getpid()));
       },
       live_lock},
      {"version before probe",
       [&] {
         MakeRepo(root_, ConfigJson("QmPeer", "leveldb"), "3");
         fs::create_directories(root_ + "/._check_writeable");
       },
       ErrNeedMigration().message()},
      {"probe before config",
       [&] {
         // The number 7 cannot decode as a type name, yet the blocked probe has to be reported
         // first.
         MakeRepo(root_, "{\"Datastore\":{\"Type\":7}}");
         fs::create_directories(root_ + "/._check_writeable");
       },
       "'" + root_ + "' is not writeable"},
      {"config before datastore type",
       [&] { MakeRepo(root_, "{\"Datastore\":{\"Type\":\"flatfs\",\"NoSync\":1}}"); },
       "Failure to decode config: json: cannot decode number into field Datastore.NoSync of "
       "type bool"},
      {"datastore type before leveldb",
       [&] {
         MakeRepo(root_, ConfigJson("QmPeer", "flatfs"));
         WriteFile(root_ + "/datastore", "not a directory");
       },
       "unknown datastore type: flatfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_ + "/node");
    c.setup();
    Result<std::shared_ptr<repo::Repo>> got = Open(root_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(FSRepoTest, StaleLockIsReplacedByOneNamingThisProcess) {
  MakeRepo(root_);
  // The owner has ended, so Open may take the lock over instead of failing as it does for a live
  // owner.
  WriteFile(root_ + "/repo.lock", lock::OwnerRecord(DeadPid()));
  Result<std::shared_ptr<repo::Repo>> r = Open(root_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ReadFile(root_ + "/repo.lock"), lock::OwnerRecord(::getpid()));
  EXPECT_FALSE((*r)->Close());
}

TEST_F(FSRepoTest, OneRootUnderTwoTextsFailsInTheLockTable) {
  const char* old_home = std::getenv("HOME");
  // HOME is about to become base_/node, which makes "~/.vune" and root_ two spellings of one
  // directory.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", (base_ + "/node").c_str(), 1);
  MakeRepo(root_);
  Result<std::shared_ptr<repo::Repo>> a = Open("~/.vune");
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The handle table goes by the text passed in, so this call finds no open handle and runs the
  // opening steps until it meets the lock held by this process.
  Result<std::shared_ptr<repo::Repo>> b = Open(root_);
  ASSERT_FALSE(b.ok());
  // Unlike the errors for a planted lock file, this one has no "cannot acquire lock: " in front.
  EXPECT_EQ(b.error().message(), "file \"" + root_ + "/repo.lock\" already locked");
  // The failed second open must not remove the lock file that belongs to the first.
  EXPECT_TRUE(fs::exists(root_ + "/repo.lock"));
  EXPECT_FALSE((*a)->Close());
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(FSRepoTest, MeasuringNamesComeFromThePeerIdOrTheRecordsAddress) {
  const std::string other = base_ + "/other/.vune";
  // An empty type and "default" both open the same kind of stack as "leveldb". With no peer id,
  // the name is built from the record's address.
  MakeRepo(root_, ConfigJson("", ""));
  MakeRepo(other, ConfigJson("QmNamed", "default"));
  Result<std::shared_ptr<repo::Repo>> a = Open(root_);
  ASSERT_TRUE(a.ok()) << a.error().message();
  Result<std::shared_ptr<repo::Repo>> b = Open(other);
  ASSERT_TRUE(b.ok()) << b.error().message();

  char addr[64];
  // The address must be printed just as the name has it. The form of %p is up to the platform, so
  // the next check makes sure of the 0x. A record at 0x55d0 gives
  // fsrepo.uninitialized_0x55d0.datastore.
  std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(Record(*a)));
  ASSERT_EQ(std::string(addr).substr(0, 2), "0x");
  const std::string unnamed = std::string("fsrepo.uninitialized_") + addr + ".datastore";
  // One repository registers three names: the whole stack, its block store and its LevelDB store.
  for (const std::string& p : {unnamed, std::string("fsrepo.QmNamed.datastore")}) {
    EXPECT_TRUE(HasMetrics(p)) << p;
    EXPECT_TRUE(HasMetrics(p + ".blocks")) << p;
    EXPECT_TRUE(HasMetrics(p + ".leveldb")) << p;
  }
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*b)->Close());
  for (const std::string& p : {unnamed, std::string("fsrepo.QmNamed.datastore")}) {
    EXPECT_FALSE(HasMetrics(p)) << p;
    EXPECT_FALSE(HasMetrics(p + ".blocks")) << p;
    EXPECT_FALSE(HasMetrics(p + ".leveldb")) << p;
  }
}

TEST_F(FSRepoTest, SecondRepositoryWithTheSamePeerIdIsRefusedBeforeAnythingOpens) {
  const std::string twin = base_ + "/twin/.vune";
  MakeRepo(root_);
  MakeRepo(twin);
  Result<std::shared_ptr<repo::Repo>> a = Open(root_);
  ASSERT_TRUE(a.ok()) << a.error().message();
  Result<std::shared_ptr<repo::Repo>> b = Open(twin);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(),
            "datastore metrics name fsrepo.QmPeer.datastore is taken by another open repository");
  // The name is checked before any store is opened, so the refused root gains no datastore, and
  // its lock is released again.
  EXPECT_FALSE(fs::exists(twin + "/datastore"));
  EXPECT_FALSE(fs::exists(twin + "/repo.lock"));
  EXPECT_FALSE((*a)->Close());

  // Closing the first repository freed the name, so the same root now opens.
  b = Open(twin);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_FALSE((*b)->Close());

  // The inner names are checked too: one taken by any wrapper is named.
  Result<std::shared_ptr<flatfs::Datastore>> store =
      flatfs::Datastore::New(base_ + "/unused", 5, false);
  ASSERT_TRUE(store.ok()) << store.error().message();
  for (const char* inner : {".blocks", ".leveldb"}) {
    const std::string name = std::string("fsrepo.QmPeer.datastore") + inner;
    // Holds just one inner name while the outer one stays free, so the refusal can only come from
    // the check of the inner name.
    std::shared_ptr<measure::Measure> squatter = measure::New(name, *store);
    // The successful open above left a datastore directory. Without removing it, the check below
    // that none was created would fail.
    fs::remove_all(twin + "/datastore");
    b = Open(twin);
    ASSERT_FALSE(b.ok()) << inner;
    EXPECT_EQ(b.error().message(),
              "datastore metrics name " + name + " is taken by another open repository");
    EXPECT_FALSE(fs::exists(twin + "/datastore")) << inner;
    EXPECT_FALSE(fs::exists(twin + "/repo.lock")) << inner;
    // Gives the name up before the next pass takes the other one.
    ASSERT_FALSE(squatter->Close());
  }
}

// The LevelDB store is opened with compression off: tables it writes hold
// the values as they are.
TEST_F(FSRepoTest, LevelDbTablesAreWrittenUncompressed) {
  MakeRepo(root_);
  // 256 values of 4096 bytes make 1,048,576 bytes of plain data.
  constexpr int kValues = 256;
  const std::string value(4096, 'v');  // Snappy would shrink this to a sliver
  Result<std::shared_ptr<repo::Repo>> r = Open(root_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (int i = 0; i < kValues; ++i) {
    ASSERT_FALSE((*r)->Datastore()->Put(datastore::NewKey("/x/" + std::to_string(i)), value));
  }
  ASSERT_FALSE((*r)->Close());
  // The writes are still in LevelDB's journal; the next open writes them out
  // as a table with the options it opens with.
  r = Open(root_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE((*r)->Close());

  uintmax_t table_bytes = 0;
  for (const auto& e : fs::directory_iterator(root_ + "/datastore")) {
    const std::string ext = e.path().extension();
    // LevelDB names its tables .ldb, or .sst in older versions. The journal is left out because
    // its uncompressed copy would satisfy the check whatever the table options were.
    if (ext == ".ldb" || ext == ".sst") table_bytes += e.file_size();
  }
  // Keys and table overhead come on top of the values, so uncompressed tables must exceed
  // 1,048,576 bytes, while compressed ones would stay far below.
  EXPECT_GT(table_bytes, uintmax_t{kValues} * value.size());
}

TEST_F(FSRepoTest, KeysReachTheirStoresUnderTheRoot) {
  // Datastore.Path does not move the stores.
  const std::string elsewhere = base_ + "/elsewhere";
  // The extra text starts with the comma that ConfigJson relies on. Path names a directory that
  // must never appear.
  MakeRepo(root_, ConfigJson("QmPeer", "", ",\"Path\":\"" + elsewhere + "\",\"NoSync\":true"));
  fs::create_directories(root_ + "/blocks");
  Result<std::shared_ptr<repo::Repo>> r = Open(root_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::shared_ptr<repo::Datastore> ds = (*r)->Datastore();
  // One key for each side: names under /blocks go to the flat file store, others to LevelDB.
  ASSERT_FALSE(ds->Put(datastore::NewKey("/local/pins"), std::string("pin root")));
  ASSERT_FALSE(ds->Put(datastore::NewKey("/blocks/CIQABCDEF"), std::string("block bytes")));
  EXPECT_EQ(ds->Get(datastore::NewKey("/local/pins"))->bytes(), "pin root");
  // LevelDB locks its directory while open, so the repository has to close before the test opens
  // the same database directly.
  EXPECT_FALSE((*r)->Close());

  // The /blocks part is dropped and the first five characters name the subdirectory: CIQABCDEF is
  // stored as CIQAB/CIQABCDEF.data.
  EXPECT_EQ(ReadFile(root_ + "/blocks/CIQAB/CIQABCDEF.data"), "block bytes");
  EXPECT_FALSE(fs::exists(elsewhere));
  Result<std::shared_ptr<dsleveldb::Datastore>> ldb =
      dsleveldb::NewDatastore(root_ + "/datastore", nullptr);
  ASSERT_TRUE(ldb.ok()) << ldb.error().message();
  Result<datastore::Value> pins = (*ldb)->Get(datastore::NewKey("/local/pins"));
  ASSERT_TRUE(pins.ok());
  EXPECT_EQ(pins->bytes(), "pin root");
  // Asks LevelDB for the block under its full key, to show it was not written to both stores.
  EXPECT_EQ((*ldb)->Get(datastore::NewKey("/blocks/CIQABCDEF")).error(), datastore::ErrNotFound());
  EXPECT_FALSE((*ldb)->Close());
}

TEST_F(FSRepoTest, FailedDatastoreCloseKeepsTheRepositoryOpenAndLocked) {
  MakeRepo(root_);
  Result<std::shared_ptr<repo::Repo>> r = Open(root_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  FSRepo* rec = Record(*r);
  // Closing the stack behind the repository's back makes its next close fail.
  ASSERT_FALSE((*r)->Datastore()->Close());
  Error err = (*r)->Close();
  EXPECT_EQ(err, dsleveldb::ErrClosed());
  // A failed close must not release the lock.
  EXPECT_TRUE(fs::exists(root_ + "/repo.lock"));
  EXPECT_TRUE(rec->Config().ok()) << "the repository must still count as open";
  // Unregistered but still locked: the same text fails in the lock table.
  Result<std::shared_ptr<repo::Repo>> again = Open(root_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "file \"" + root_ + "/repo.lock\" already locked");
}

TEST_F(FSRepoTest, AnApiEntryThatCannotBeRemovedDoesNotStopTheClose) {
  MakeRepo(root_);
  Result<std::shared_ptr<repo::Repo>> r = Open(root_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A directory with something in it cannot be removed by a plain remove, so the cleanup of api
  // fails. Close still reports success and releases the lock.
  fs::create_directories(root_ + "/api/inner");
  EXPECT_FALSE((*r)->Close());
  EXPECT_FALSE(fs::exists(root_ + "/repo.lock"));
  EXPECT_TRUE(fs::exists(root_ + "/api"));
}

TEST_F(FSRepoTest, ConcurrentOpensOfOnePathShareOneRepository) {
  MakeRepo(root_);
  constexpr int kThreads = 8;
  // Each thread writes only its own element, so no mutex is needed. A failed open leaves a null
  // there, which the check after the join catches.
  std::vector<std::shared_ptr<repo::Repo>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<std::shared_ptr<repo::Repo>> r = Open(root_);
      if (r.ok()) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g.get(), got[0].get());
  }
  // The joined threads are dropped so that the vector can be filled again for the closing round.
  threads.clear();
  std::vector<Error> errs(kThreads);
  // Every thread uses the store before giving up its own reference, so the store has to stay
  // usable until the last of the eight closes. An early teardown would break the threads still
  // reading.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      (void)got[i]->Datastore()->Has(datastore::NewKey("/local/pins"));
      errs[i] = got[i]->Close();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.message();
  // Only the last close removes the lock, so its absence shows that all eight references were
  // counted down.
  EXPECT_FALSE(fs::exists(root_ + "/repo.lock"));
}

}  // namespace
}  // namespace vune::fsrepo
