/*
 * Runs the configuration reader and writer against real files in a scratch directory and compares
 * bytes, permission bits, error texts and directory listings. The fixture gives each test an empty
 * directory and a fixed umask, on which the expected modes depend. Listing the directory after a
 * write shows whether a temporary file was left behind. Failures are provoked through the file
 * system itself, with a file where a directory is needed, a directory where a file is needed, or a
 * user without permission.
 */
#include "repo/fsrepo/serialize/serialize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace vune::serialize {
namespace {

namespace fs = std::filesystem;
using config::Map;
using config::Value;
using test::ReadFile;
using test::RunUnprivileged;
using test::WriteFile;

// Sorted because directory_iterator gives entries in no specified order, and the tests compare
// whole lists.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SerializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this mask a directory asked for with 0775 ends up as 0755, while 0600 for the file
    // loses nothing. TearDown puts the old mask back, since the mask belongs to the whole process.
    old_umask_ = ::umask(022);
    dir_ = ::testing::TempDir() + "serialize_test_" + std::to_string(::getpid());
    // The name depends only on the process id, so tests in one process share it; what an earlier
    // one left must go first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::umask(old_umask_);
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(SerializeTest, WritesTheWholeFileAndReadsItBack) {
  const std::string file = dir_ + "/a/b/config";
  // The members are listed out of order on purpose of the check below: the file has them sorted by
  // name. The null, the empty list and the whole number held as a double each have their own
  // expected spelling.
  Map m{{"Identity", Value(Map{{"PeerID", "QmPeer"}, {"PrivKey", "secret"}})},
        {"Addresses", Value(Map{{"Swarm", Value(Value::List{})}})},
        {"API", Value(Map{{"HTTPHeaders", Value()}})},
        {"Datastore", Value(Map{{"StorageGCWatermark", 1000000.0}, {"NoSync", true}})}};
  ASSERT_FALSE(WriteConfigFile(file, m));
  EXPECT_EQ(ReadFile(file), R"({
  "API": {
    "HTTPHeaders": null
  },
  "Addresses": {
    "Swarm": []
  },
  "Datastore": {
    "NoSync": true,
    "StorageGCWatermark": 1000000
  },
  "Identity": {
    "PeerID": "QmPeer",
    "PrivKey": "secret"
  }
})");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A single entry means the temporary file was renamed, not copied.
  EXPECT_EQ(Entries(dir_ + "/a/b"), std::vector<std::string>{"config"});

  Map back;
  ASSERT_FALSE(ReadConfigFile(file, &back));
  EXPECT_EQ(Value(back), Value(m));
  Result<config::Config> cfg = Load(file);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Identity.PeerID, "QmPeer");
  EXPECT_EQ(cfg->Datastore.StorageGCWatermark, 1000000);
  EXPECT_TRUE(cfg->Datastore.NoSync);
  // A list that is present but empty must stay distinct from a field that is not set.
  ASSERT_TRUE(cfg->Addresses.Swarm.has_value());
  EXPECT_TRUE(cfg->Addresses.Swarm->empty());

  // A second write replaces the content whole.
  ASSERT_FALSE(WriteConfigFile(file, Map{{"Tour", Value(Map{})}}));
  EXPECT_EQ(ReadFile(file), "{\n  \"Tour\": {}\n}");
  EXPECT_EQ(Entries(dir_ + "/a/b"), std::vector<std::string>{"config"});
}

TEST_F(SerializeTest, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
  const std::string file = dir_ + "/config";
  WriteFile(file, "old");

  // The encoding fails.
  Error err = WriteConfigFile(file, Map{{"x", std::nan("")}});
  EXPECT_EQ(err.message(), "json: cannot encode number NaN");
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"config"});

  // The directory cannot be made: a file stands in its place.
  err = WriteConfigFile(file + "/sub/config", Map{});
  EXPECT_EQ(err.SysErrno(), ENOTDIR);
  EXPECT_EQ(err.message(), "mkdir " + file + ": not a directory");

  // The rename fails: a directory stands where the file should go.
  fs::create_directory(dir_ + "/isdir");
  // The empty map encodes, flushes and closes without trouble, so rename is the first step that
  // can fail.
  err = WriteConfigFile(dir_ + "/isdir", Map{});
  EXPECT_EQ(err.SysErrno(), EISDIR) << err.message();
  EXPECT_TRUE(fs::is_directory(dir_ + "/isdir"));
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"config", "isdir"}));

  // The temporary file cannot be made: the directory is not writable.
  EXPECT_TRUE(RunUnprivileged([&] {
    // The failing path is the temporary one, the target's path plus random digits, so only its
    // beginning can be compared.
    Error e = WriteConfigFile(file, Map{});
    return e.SysErrno() == EACCES && e.message().starts_with("open " + file);
  }));
  EXPECT_EQ(ReadFile(file), "old");
}

TEST_F(SerializeTest, LoadFailures) {
  const std::string file = dir_ + "/config";
  Result<config::Config> cfg = Load(file);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "vune not initialized, please run 'vune init'");

  Map m;
  // Called directly, without Load's existence check, so the system error of open shows instead of
  // the hint to run init.
  Error err = ReadConfigFile(file, &m);
  EXPECT_EQ(err.SysErrno(), ENOENT);
  EXPECT_EQ(err.message(), "open " + file + ": no such file or directory");

  WriteFile(file, R"({"Datastore":{"NoSync":"yes"}})");
  cfg = Load(file);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "Failure to decode config: json: cannot decode string into field Datastore.NoSync "
            "of type bool");

  for (const char* bad : {"", "{", "not json"}) {
    WriteFile(file, bad);
    cfg = Load(file);
    ASSERT_FALSE(cfg.ok()) << bad;
    // Only the prefix added by this package is compared; the decoder's own text after it is left
    // open.
    EXPECT_TRUE(cfg.error().message().starts_with("Failure to decode config: ")) << bad;
  }

  // A JSON null decodes successfully and sets no field, which leaves the record at its defaults.
  WriteFile(file, "null");
  cfg = Load(file);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(*cfg, config::Config());

  // The file cannot be opened: the system error comes back unchanged.
  WriteFile(file, "{}");
  ::chmod(file.c_str(), 0600);
  // The file still passes Load's existence check, so the error comes from open and carries no
  // decoding prefix.
  EXPECT_TRUE(RunUnprivileged([&] {
    Result<config::Config> c = Load(file);
    return !c.ok() && c.error().message() == "open " + file + ": permission denied";
  }));

  // A directory opens but cannot be read.
  fs::remove(file);
  // Opening a directory with O_RDONLY succeeds and the first read fails with EISDIR, so this error
  // takes the wrapped route.
  fs::create_directory(file);
  cfg = Load(file);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "Failure to decode config: read " + file + ": is a directory");
}

}  // namespace
}  // namespace vune::serialize
