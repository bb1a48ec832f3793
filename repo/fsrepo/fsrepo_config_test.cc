// The configuration operations of an opened repository: the record, the
// file, dotted keys with their type rule and the protected private key, the
// API address file and the storage usage walk.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "log/log.h"
#include "repo/fsrepo/fsrepo.h"
#include "repo/fsrepo/serialize/serialize.h"

namespace vune::fsrepo {
namespace {

namespace fs = std::filesystem;
using config::Map;
using config::Value;
using test::ReadFile;
using test::RunUnprivileged;
using test::ScopedEnv;
using test::WriteFile;

// The opened configurations need a private key, since SetConfigKey refuses a file that holds none.
// The tests compare the file and the record with this text to see that the key is kept or put
// back.
constexpr char kPrivKey[] = "CAASEsecretkeybytes";

// A configuration with a private key, an unknown top-level key and an
// unknown key inside a known section.
const std::string kConfig = std::string(R"({
  "Identity": {"PeerID": "QmCfgPeer", "PrivKey": ")") + kPrivKey + R"("},
  "Datastore": {"Type": "leveldb", "StorageGCWatermark": 90, "Unknown": 5},
  "Mounts": {"VUNE": "/vune", "FuseAllowOther": false},
  "Extra": {"kept": [1, "two"]}
})";

// Uses lstat so that a link yields its own size and not its target's, which is how the storage
// walk counts it. Directory sizes differ between file systems, so the tests ask for them here
// instead of writing them down.
uint64_t LstatSize(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

// Gives each test its own directory tree. SetUp only prepares names and an empty base; nothing is
// opened until a test calls OpenRepo, so a test can choose the configuration first. A test that
// closes repo_ itself also clears it, and TearDown then leaves it alone.
class FSRepoConfigTest : public ::testing::Test {
 protected:
  // The logger and the package's error values are made by Init, so it has to run before the first
  // Open.
  static void SetUpTestSuite() { Init(); }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test processes running side by side out of each
    // other's directories. Leftovers under a reused id are removed next.
    base_ = ::testing::TempDir() + "fsrepo_config_test_" + std::to_string(::getpid()) + "_" +
            info->name();
    fs::remove_all(base_);
    // The mode is then set explicitly, so that whatever the umask, a process without privileges
    // can still enter the tree.
    fs::create_directories(base_);
    ::chmod(base_.c_str(), 0755);
    root_ = base_ + "/node/.vune";
    cfg_file_ = root_ + "/config";
  }
  void TearDown() override {
    // The close comes before the removal, while the lock file and the stores are still on disk.
    // Its error is dropped because the tests that care about Close call it themselves.
    if (repo_) (void)repo_->Close();
    fs::remove_all(base_);
  }

  // Opens a repository at root_ whose config file holds config.
  void OpenRepo(const std::string& config = kConfig) {
    // Open checks for the configuration first and the version after taking the lock, so both files
    // must be in place beforehand. A second call within one test needs the earlier handle closed:
    // an open path returns the live handle and would not read the new content.
    fs::create_directories(root_);
    WriteFile(cfg_file_, config);
    WriteFile(root_ + "/version", "4\n");
    Result<std::shared_ptr<repo::Repo>> r = Open(root_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    repo_ = *r;
  }

  // The config file as a map.
  Map FileMap() {
    // JSON numbers come back from this read as 64-bit floats, which is why the expectations say
    // 90.0 and not 90.
    Map m;
    Error err = serialize::ReadConfigFile(cfg_file_, &m);
    EXPECT_FALSE(err) << err.message();
    return m;
  }

  // Hands out the shared record itself, not a snapshot. A test that wants the state before a
  // change has to copy the pointed-to value.
  std::shared_ptr<config::Config> Record() {
    Result<std::shared_ptr<config::Config>> cfg = repo_->Config();
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg.ok() ? *cfg : nullptr;
  }

  std::string base_, root_, cfg_file_;
  std::shared_ptr<repo::Repo> repo_;
};

TEST_F(FSRepoConfigTest, SetConfigKeepsUnknownTopLevelKeysAndReplacesSectionsWhole) {
  OpenRepo();
  std::shared_ptr<config::Config> record = Record();
  ASSERT_NE(record, nullptr);
  // A copy, because SetConfig updates the shared record in place; editing through the pointer
  // would change the record before the call under test.
  config::Config updated = *record;
  updated.Addresses.API = "/ip4/127.0.0.1/tcp/5001";
  updated.Datastore.NoSync = true;
  ASSERT_FALSE(repo_->SetConfig(updated));

  Map file = FileMap();
  EXPECT_EQ(file["Extra"], Value(Map{{"kept", Value::List{1.0, "two"}}}));
  const Map& ds = file["Datastore"].as_map();
  // The section is written from the record, which has no field for this key, so it is lost, while
  // the unknown top-level "Extra" above stays.
  EXPECT_EQ(ds.count("Unknown"), 0u);
  EXPECT_EQ(ds.at("NoSync"), Value(true));
  EXPECT_EQ(ds.at("StorageGCWatermark"), Value(90.0));
  EXPECT_EQ(file["Addresses"].as_map().at("API"), Value("/ip4/127.0.0.1/tcp/5001"));
  EXPECT_EQ(file["Identity"].as_map().at("PrivKey"), Value(kPrivKey));
  // Every known section is written, also those the file lacked.
  EXPECT_EQ(file.count("Reprovider"), 1u);

  // The record every caller holds has been updated in place.
  EXPECT_EQ(Record().get(), record.get());
  // The pointer was obtained before the change, so this also shows that earlier holders see the
  // new values.
  EXPECT_EQ(*record, updated);

  // A file that cannot be read stops the change before the record is
  // touched.
  WriteFile(cfg_file_, "{\"Identity\": ");
  // Differs from the record, so that a record updated in spite of the read error would show in the
  // comparison below.
  config::Config again = updated;
  again.Addresses.API = "/ip4/10.0.0.1/tcp/5001";
  Error err = repo_->SetConfig(again);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Failure to decode config: ", 0), 0u) << err.message();
  EXPECT_EQ(*record, updated);
  EXPECT_EQ(ReadFile(cfg_file_), "{\"Identity\": ");
}

TEST_F(FSRepoConfigTest, SetConfigKeyConvertsTheTextOfANewKey) {
  OpenRepo();
  struct Case {
    Value in;
    Value want;  // as GetConfigKey reads it back: every number a float
  };
  // The order of attempts decides the result: truth words first, then integers, then floats, else
  // text. So "1" and "0" become booleans, while "42" becomes a number. 16777217 is 2^24 + 1, which
  // a 32-bit float would round to 16777216.
  const Case cases[] = {
      {"true", true},
      {"T", true},
      {"1", true},
      {"False", false},
      {"0", false},
      {"tRUE", "tRUE"},
      {"yes", "yes"},
      {"42", 42.0},
      {"-7", -7.0},
      {"+5", 5.0},
      // An integer keeps every digit; as a 32-bit float it would not.
      {"16777217", 16777217.0},
      // Beyond 64 bits: no integer, but a float.
      {"99999999999999999999", static_cast<double>(1e20f)},
      {"1.1", static_cast<double>(1.1f)},
      {"-1E-2", static_cast<double>(-0.01f)},
      {".5", 0.5},
      {"1.", 1.0},
      {"2.5e3", 2500.0},
      {"1e-50", 0.0},
      // Beyond the range of a 32-bit float: stays text.
      {"3.5e38", "3.5e38"},
      {"0x10", "0x10"},
      {"1_000", "1_000"},
      {" 5", " 5"},
      {"1e", "1e"},
      {"", ""},
      {"some text", "some text"},
      {Value::List{"a", 1}, Value::List{"a", 1.0}},
      {Map{{"x", "y"}}, Map{{"x", "y"}}},
      {false, false},
  };
  // Every case gets a fresh key, because only a new key has its text converted. The number is the
  // position in the table: "16777217" is the eleventh entry, hence K10 in the check below, and a
  // case inserted before it shifts that name.
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "Added.K" + std::to_string(n++);
    SCOPED_TRACE(key);
    ASSERT_FALSE(repo_->SetConfigKey(key, c.in));
    Result<Value> got = repo_->GetConfigKey(key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The integer is written as one, not as a float.
  EXPECT_NE(ReadFile(cfg_file_).find("\"K10\": 16777217"), std::string::npos);
  // Unknown keys stay through the second write.
  EXPECT_TRUE(FileMap()["Extra"].is_map());

  // The words for infinity and NaN become those numbers, which the file
  // cannot hold: the change is refused and nothing is written.
  const std::string before = ReadFile(cfg_file_);
  // A refused change leaves no key behind, so the same name is new again in each round and its
  // text is converted each time. The sign is kept for infinity but not for NaN.
  for (const auto& [in, msg] : std::vector<std::pair<std::string, std::string>>{
           {"inf", "json: cannot encode number +Inf"},
           {"-Infinity", "json: cannot encode number -Inf"},
           {"NaN", "json: cannot encode number NaN"},
           {"-nan", "json: cannot encode number NaN"}}) {
    EXPECT_EQ(repo_->SetConfigKey("Added.Special", in).message(), msg) << in;
  }
  EXPECT_EQ(ReadFile(cfg_file_), before);
}

TEST_F(FSRepoConfigTest, SetConfigKeyKeepsTheTypeOfAnExistingKey) {
  OpenRepo();
  struct Case {
    const char* key;
    Value in;
    std::string err;  // empty: success
  };
  // The rows run in order on one repository. A row that fails must leave no trace, and a row that
  // succeeds changes the starting point of the next.
  const Case cases[] = {
      // Text is not converted for a key that exists.
      {"Mounts.FuseAllowOther", "true", "Wrong config type, expected bool"},
      {"Identity.PeerID", 5, "Wrong config type, expected string"},
      {"Identity.PeerID", true, "Wrong config type, expected string"},
      // A number read from the file takes any value, and the record decides.
      {"Datastore.StorageGCWatermark", "90",
       "Failure to decode config: json: cannot decode string into field "
       "Datastore.StorageGCWatermark of type int64"},
      {"Datastore.StorageGCWatermark", 1.5,
       "Failure to decode config: json: cannot decode number 1.5 into field "
       "Datastore.StorageGCWatermark of type int64"},
      {"Datastore.StorageGCWatermark", Value::List{},
       "Failure to decode config: json: cannot decode array into field "
       "Datastore.StorageGCWatermark of type int64"},
      // A step through a value that is not a map.
      {"Mounts.VUNE.deeper", "x", "Mounts.VUNE key is not a map"},
      {"Mounts.FuseAllowOther", true, ""},
      {"Datastore.StorageGCWatermark", 80, ""},
      {"Identity.PeerID", "QmOther", ""},
      {"Extra.kept", "now text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.in.TypeName());
    const std::string before = ReadFile(cfg_file_);
    // Copied by value: the pointer from Record() would be compared with itself and could never
    // show a difference.
    const config::Config record_before = *Record();
    Error err = repo_->SetConfigKey(c.key, c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(err.message(), c.err);
      EXPECT_EQ(ReadFile(cfg_file_), before);
      EXPECT_EQ(*Record(), record_before);
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
  std::shared_ptr<config::Config> record = Record();
  // Checks the record after the last row, then the file through GetConfigKey, since a key change
  // has to reach both.
  EXPECT_TRUE(record->Mounts.FuseAllowOther);
  EXPECT_EQ(record->Datastore.StorageGCWatermark, 80);
  EXPECT_EQ(record->Identity.PeerID, "QmOther");
  EXPECT_EQ(repo_->GetConfigKey("Mounts.FuseAllowOther")->as_bool(), true);
  EXPECT_EQ(*repo_->GetConfigKey("Extra.kept"), Value("now text"));
}

TEST_F(FSRepoConfigTest, ThePrivateKeySurvivesEveryChange) {
  OpenRepo();
  // The call reports success although the new key does not take effect: the old one is put back
  // before the content is written.
  ASSERT_FALSE(repo_->SetConfigKey("Identity.PrivKey", "replaced"));
  EXPECT_EQ(*repo_->GetConfigKey("Identity.PrivKey"), Value(kPrivKey));
  EXPECT_EQ(Record()->Identity.PrivKey, kPrivKey);

  // Replacing the whole section keeps the key too.
  ASSERT_FALSE(repo_->SetConfigKey("Identity", Map{{"PeerID", "QmNewPeer"}}));
  // The comparison covers the whole section, so it also shows that nothing besides the new peer id
  // and the restored private key was written.
  EXPECT_EQ(*repo_->GetConfigKey("Identity"),
            Value(Map{{"PeerID", "QmNewPeer"}, {"PrivKey", kPrivKey}}));
  EXPECT_EQ(Record()->Identity.PrivKey, kPrivKey);
  EXPECT_EQ(Record()->Identity.PeerID, "QmNewPeer");

  // A value that leaves no map to put the key back into is refused.
  const std::string before = ReadFile(cfg_file_);
  // The type rule lets this through, because the old value is a map and maps take any value. It
  // fails at the next step, putting the private key back into what is now text.
  EXPECT_EQ(repo_->SetConfigKey("Identity", "flat").message(), "Identity key is not a map");
  EXPECT_EQ(ReadFile(cfg_file_), before);
}

TEST_F(FSRepoConfigTest, AConfigurationWithoutAPrivateKeyCannotBeChangedByKey) {
  struct Case {
    const char* config;
    const char* err;
  };
  // The message starts with the path walked so far. In the first case the walk gets into Identity
  // and misses PrivKey; in the second Identity itself is missing, so the path is empty and the
  // text begins with a space.
  const Case cases[] = {
      {R"({"Identity": {"PeerID": "QmNoKey"}})", "Identity key has no attributes"},
      {R"({"Datastore": {"Type": "leveldb"}})", " key has no attributes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    OpenRepo(c.config);
    // The key being set has nothing to do with Identity; the lookup of the private key alone stops
    // the change, and the file keeps its exact bytes.
    EXPECT_EQ(repo_->SetConfigKey("Mounts.VUNE", "/elsewhere").message(), c.err);
    EXPECT_EQ(ReadFile(cfg_file_), c.config);
    ASSERT_FALSE(repo_->Close());
    repo_ = nullptr;
  }
}

TEST_F(FSRepoConfigTest, GetConfigKeyReadsTheFileNotTheRecord) {
  OpenRepo();
  EXPECT_EQ(*repo_->GetConfigKey("Datastore.StorageGCWatermark"), Value(90.0));
  // The lookup fails at the first step, so the path before the space is empty.
  EXPECT_EQ(repo_->GetConfigKey("Nothing").error().message(), " key has no attributes");
  EXPECT_EQ(repo_->GetConfigKey("Identity.PeerID.x").error().message(),
            "Identity.PeerID key is not a map");

  // Another program changes the file: the keys see it, the record does not.
  WriteFile(cfg_file_, R"({"Identity": {"PeerID": "QmChanged"}})");
  EXPECT_EQ(*repo_->GetConfigKey("Identity.PeerID"), Value("QmChanged"));
  EXPECT_EQ(Record()->Identity.PeerID, "QmCfgPeer");

  fs::remove(cfg_file_);
  // The system error number survives the layers in between, so a caller can tell an absent file
  // from a damaged one.
  Result<Value> gone = repo_->GetConfigKey("Identity.PeerID");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().SysErrno(), ENOENT) << gone.error().message();
}

TEST_F(FSRepoConfigTest, AClosedRepositoryRefusesTheRecordAndTheKeysButNotTheFiles) {
  OpenRepo();
  // Taken before the close, since Config refuses afterwards.
  config::Config updated = *Record();
  ASSERT_FALSE(repo_->Close());
  // The handle moves to a local and repo_ is cleared, so TearDown does not close it a second time.
  std::shared_ptr<repo::Repo> closed = repo_;
  repo_ = nullptr;

  EXPECT_EQ(closed->Config().error().message(), "cannot access config, repo not open");
  EXPECT_EQ(closed->GetConfigKey("Identity.PeerID").error().message(), "repo is closed");
  const std::string before = ReadFile(cfg_file_);
  EXPECT_EQ(closed->SetConfigKey("Mounts.VUNE", "/x").message(), "repo is closed");
  EXPECT_EQ(ReadFile(cfg_file_), before);

  updated.Tour.Last = "closed";
  // SetConfig has no closed check, unlike SetConfigKey above, so the file still changes.
  EXPECT_FALSE(closed->SetConfig(updated));
  EXPECT_EQ(FileMap()["Tour"].as_map().at("Last"), Value("closed"));

  EXPECT_FALSE(closed->SetAPIAddr("/ip4/127.0.0.1/tcp/5001"));
  EXPECT_EQ(ReadFile(root_ + "/api"), "/ip4/127.0.0.1/tcp/5001");
  ScopedEnv path("VUNE_PATH", root_);
  Result<uint64_t> usage = closed->GetStorageUsage();
  ASSERT_TRUE(usage.ok());
  EXPECT_GT(*usage, 0u);
}

TEST_F(FSRepoConfigTest, SetAPIAddrWritesTheAddressExactlyAndCloseRemovesIt) {
  OpenRepo();
  // The file is created with 0666, and 0666 without the bits of 022 gives the 0644 expected below.
  // The umask belongs to the whole process, so the old one is put back.
  const mode_t old_umask = ::umask(022);
  const std::string api = root_ + "/api";
  // The longer address goes first: without truncation its tail would remain after the shorter one.
  ASSERT_FALSE(repo_->SetAPIAddr("/ip4/127.0.0.1/tcp/5001/a/longer/address"));
  ASSERT_FALSE(repo_->SetAPIAddr("/ip4/127.0.0.1/tcp/5001"));
  EXPECT_EQ(ReadFile(api), "/ip4/127.0.0.1/tcp/5001");
  struct stat st;
  ASSERT_EQ(::stat(api.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old_umask);

  ASSERT_FALSE(repo_->Close());
  repo_ = nullptr;
  EXPECT_FALSE(fs::exists(api));
}

TEST_F(FSRepoConfigTest, SetAPIAddrReportsAnAddressFileThatCannotBeMade) {
  OpenRepo();
  // A directory in the file's place makes opening it for writing fail with EISDIR, a failure that
  // does not depend on the user's privileges.
  fs::create_directories(root_ + "/api");
  Error err = repo_->SetAPIAddr("/ip4/127.0.0.1/tcp/5001");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.SysErrno(), EISDIR) << err.message();
}

TEST_F(FSRepoConfigTest, StorageUsageSumsEveryEntryWithoutFollowingLinks) {
  OpenRepo();
  const std::string tree = base_ + "/measured";
  fs::create_directories(tree + "/a/b");
  WriteFile(tree + "/top", std::string(100, 'x'));
  WriteFile(tree + "/a/b/deep", std::string(12345, 'y'));
  // One mebibyte outside the tree, reachable only through the link, so following it would push the
  // sum far past the expected value.
  WriteFile(base_ + "/outside", std::string(1 << 20, 'z'));
  fs::create_symlink(base_ + "/outside", tree + "/a/link");
  // Points at a parent of the measured tree, so a walk that followed it would come back to its own
  // start.
  fs::create_directory_symlink(base_, tree + "/a/dirlink");
  const uint64_t want = LstatSize(tree) + LstatSize(tree + "/a") + LstatSize(tree + "/a/b") + 100 +
                        12345 + LstatSize(tree + "/a/link") + LstatSize(tree + "/a/dirlink");

  // The environment's root is measured, not the repository's.
  {
    ScopedEnv path("VUNE_PATH", tree);
    Result<uint64_t> usage = repo_->GetStorageUsage();
    ASSERT_TRUE(usage.ok()) << usage.error().message();
    EXPECT_EQ(*usage, want);
  }
  // The same text with a trailing slash and a "..": the file system
  // resolves it.
  {
    ScopedEnv path("VUNE_PATH", tree + "/a/../");
    EXPECT_EQ(*repo_->GetStorageUsage(), want);
  }
  // A root that is a link is measured as the link.
  {
    ScopedEnv path("VUNE_PATH", tree + "/a/dirlink");
    EXPECT_EQ(*repo_->GetStorageUsage(), LstatSize(tree + "/a/dirlink"));
  }
  // A root that does not exist gives 0 and success.
  {
    ScopedEnv path("VUNE_PATH", base_ + "/missing");
    Result<uint64_t> usage = repo_->GetStorageUsage();
    ASSERT_TRUE(usage.ok());
    EXPECT_EQ(*usage, 0u);
  }
}

TEST_F(FSRepoConfigTest, StorageUsageTakesATildeRootLiterally) {
  OpenRepo();
  fs::create_directories(base_ + "/~/r");
  WriteFile(base_ + "/~/r/f", std::string(100, 'x'));
  fs::create_directories(base_ + "/home/r");
  WriteFile(base_ + "/home/r/f", std::string(5000, 'h'));
  // Expanding "~" would lead to the 5000-byte file under HOME instead of the 100-byte one, so the
  // two readings give different sums.
  const uint64_t want = LstatSize(base_ + "/~/r") + 100;

  const fs::path cwd = fs::current_path();
  // The root "~/r" is a relative path when taken literally, so it resolves only from base_. The
  // result is carried out in an optional, and the working directory restored before an assertion
  // can end the test.
  fs::current_path(base_);
  std::optional<uint64_t> got;
  {
    ScopedEnv home("HOME", base_ + "/home");
    ScopedEnv path("VUNE_PATH", "~/r");
    Result<uint64_t> usage = repo_->GetStorageUsage();
    if (usage.ok()) got = *usage;
  }
  fs::current_path(cwd);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

TEST_F(FSRepoConfigTest, StorageUsageLogsAnUnreadableDirectoryAndGoesOn) {
  OpenRepo();
  const std::string tree = base_ + "/measured";
  fs::create_directories(tree + "/locked");
  fs::create_directories(tree + "/open");
  WriteFile(tree + "/locked/hidden", std::string(777, 'x'));
  WriteFile(tree + "/open/seen", std::string(300, 'y'));
  // Mode 0 stops listing the directory but not reading its status, which needs only search
  // permission on the parent.
  ASSERT_EQ(::chmod((tree + "/locked").c_str(), 0), 0);
  // The locked directory's own size counts; what it holds cannot be seen.
  const uint64_t want =
      LstatSize(tree) + LstatSize(tree + "/locked") + LstatSize(tree + "/open") + 300;

  ScopedEnv path("VUNE_PATH", tree);
  log::SetAllLoggers(log::Level::kDebug);
  testing::internal::CaptureStderr();
  // Root bypasses permission bits and would list the locked directory, so the walk runs without
  // privileges.
  const bool ok = RunUnprivileged([&] {
    Result<uint64_t> usage = repo_->GetStorageUsage();
    return usage.ok() && *usage == want;
  });
  const std::string logged = testing::internal::GetCapturedStderr();
  // Restores the log setup, and the chmod after it lets TearDown empty the directory; both precede
  // the checks.
  log::SetupLogging();
  ::chmod((tree + "/locked").c_str(), 0755);

  EXPECT_TRUE(ok);
  EXPECT_NE(logged.find("DEBUG"), std::string::npos) << logged;
  EXPECT_NE(logged.find("fsrepo"), std::string::npos) << logged;
  EXPECT_NE(logged.find("open " + tree + "/locked: permission denied"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("hidden"), std::string::npos) << logged;
}

TEST_F(FSRepoConfigTest, ConcurrentKeyChangesAreNotLost) {
  OpenRepo();
  constexpr int kThreads = 4;
  constexpr int kKeys = 8;
  std::vector<std::thread> threads;
  // One slot for each thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<Error> errs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys && !errs[t]; ++k) {
        errs[t] = repo_->SetConfigKey("Added.T" + std::to_string(t) + "_" + std::to_string(k),
                                      std::to_string(t * 100 + k));
        if (!errs[t]) {
          // Only fetches the pointer. Reading the fields here would race with the other threads,
          // which update the same record in place.
          Result<std::shared_ptr<config::Config>> cfg = repo_->Config();
          if (!cfg.ok()) errs[t] = cfg.error();
        }
      }
    });
  }
  // Beside them, the operations that take no lock.
  ScopedEnv path("VUNE_PATH", root_);
  threads.emplace_back([&] {
    for (int i = 0; i < kKeys; ++i) {
      (void)repo_->SetAPIAddr("/ip4/127.0.0.1/tcp/" + std::to_string(5000 + i));
      (void)repo_->GetStorageUsage();
    }
  });
  for (auto& th : threads) th.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.message();
  const Map file = FileMap();
  ASSERT_TRUE(file.at("Added").is_map());
  const Map& added = file.at("Added").as_map();
  // Each change reads, alters and rewrites the whole file, so two overlapping ones would drop a
  // key. All 4 * 8 = 32 must be present. Thread 3 with key 7 wrote "307", read back as 307.0.
  EXPECT_EQ(added.size(), static_cast<size_t>(kThreads * kKeys));
  EXPECT_EQ(added.at("T3_7"), Value(307.0));
}

}  // namespace
}  // namespace vune::fsrepo
