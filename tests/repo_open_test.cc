// The repository road of the built tool: finding the root, and every way
// the open can fail, with what it prints and what it leaves on disk.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/run_tool.h"

namespace vune::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char kQuestion[] = "Have you turned your daemon off?\n";
constexpr const char kInstructions[] =
    "See https://docs.vune.io/repo/migrations\n"
    "Sorry for the inconvenience. In the future, these will run automatically.";

// Gives an empty string when the file cannot be opened, so a missing lock fails a content
// comparison instead of throwing. Where absence itself matters, the tests ask fs::exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The parent directory has to exist first, because ofstream does not
// create it.
void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The exact bytes of a lock file: for pid 42, {"OwnerPID":42} and a line feed. It serves both to
// plant locks and to check, byte for byte, what the tool wrote.
std::string OwnerRecord(int pid) { return "{\"OwnerPID\":" + std::to_string(pid) + "}\n"; }

// A process id that no running process has: that of a child that has ended.
int DeadPid() {
  pid_t pid = ::fork();
  // _exit keeps the child from running the test process's exit handlers or flushing its copied
  // stdio buffers.
  if (pid == 0) ::_exit(0);
  // Waiting reaps the child. Unreaped, it would stay a zombie and its pid would still count as
  // existing.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class RepoOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The pid and the test name keep test processes that run in parallel out of each other's
    // directories.
    base_ = fs::temp_directory_path() /
            ("vune-repo-open-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    // Set explicitly so that the umask cannot stop the unprivileged user of the permission test
    // from passing through this directory.
    fs::permissions(base_, fs::perms(0755));
    // Only the name is fixed here; the directory is not created, so each test decides what the
    // tool finds.
    root_ = base_ / ".vune";
  }
  void TearDown() override { fs::remove_all(base_); }

  // The defaults describe a repository that opens. Passing std::nullopt as the version leaves that
  // file out, which differs from writing an empty one.
  void MakeRepo(const std::string& config = R"({"Identity":{"PeerID":"QmPeer"},"Datastore":{"Type":"leveldb"}})",
                std::optional<std::string> version = "4\n") {
    fs::create_directories(root_);
    WriteFile(root_ / "config", config);
    if (version) WriteFile(root_ / "version", *version);
  }

  RunResult Run(std::map<std::string, std::optional<std::string>> env = {}) {
    // count looks for the key, not a value: a test that maps VUNE_PATH to std::nullopt gets it
    // unset, and the fixture's root is not put in its place.
    if (!env.count("VUNE_PATH")) env["VUNE_PATH"] = root_.string();
    return RunProgram(ToolPath(), RunOptions{{"vune-inspect", "content-stat"}, env, {}});
  }

  fs::path base_, root_;
};

// Runs the tool once per table row, each row breaking a different step of the open, then applies
// the same checks on output and leftover files to all of them.
TEST_F(RepoOpenTest, EveryOpenFailurePrintsTheQuestionAndTheErrorAndLeavesTheRoot) {
  const std::string root = root_.string();
  const std::string lock = root + "/repo.lock";
  struct Case {
    const char* name;
    std::function<void()> setup;
    // Some messages span several lines; the comparison covers everything printed after the
    // question.
    std::string message;  // the second line, without its line feed
    bool prefix_only;     // the message is only the start of the line
    // std::nullopt means that repo.lock must not exist after the run.
    std::optional<std::string> lock_after;  // content of repo.lock afterwards
  };
  const Case cases[] = {
      {"no config", [&] { fs::create_directories(root_); },
       "no vune repo found in " + root + ".\nplease run: vune init", false, std::nullopt},
      {"old location",
       [&] {
         fs::create_directories(root_);
         fs::create_directories(base_ / ".kestrum");
         // The old directory sits beside root_, and HOME is not overridden for this run.
         WriteFile(base_ / ".kestrum" / "config", "{}");
       },
       std::string("vune repo found in old '~/.kestrum' location, please run migration tool.\n") +
           kInstructions,
       false, std::nullopt},
      {"missing version file", [&] { MakeRepo(R"({})", std::nullopt); },
       std::string("no version file found, please run 0-to-1 migration tool.\n") + kInstructions,
       false, std::nullopt},
      {"low version", [&] { MakeRepo(R"({})", "3\n"); }, "vune repo needs migration.", false,
       std::nullopt},
      {"high version", [&] { MakeRepo(R"({})", "5"); },
       "Your programs version (4) is lower than your repos (5).\n"
       "Please update vune to a version that supports the existing repo, or run\n"
       "a migration in reverse.\n\n"
       "See https://docs.vune.io/repo/migrations for details.",
       false, std::nullopt},
      {"live lock",
       [&] {
         // The test's own pid is certain to be running while the tool runs, so the lock cannot be
         // taken for stale and has to survive unchanged.
         MakeRepo();
         WriteFile(lock, OwnerRecord(::getpid()));
       },
       "cannot acquire lock: file \"" + lock + "\" already locked", false,
       OwnerRecord(::getpid())},
      {"invalid lock contents",
       [&] {
         // The owner is a string where a number belongs. The file must be left as it was, not
         // replaced as a stale lock would be.
         MakeRepo();
         WriteFile(lock, "{\"OwnerPID\":\"me\"}\n");
       },
       "cannot acquire lock: can't Lock file \"" + lock + "\": has invalid contents", false,
       "{\"OwnerPID\":\"me\"}\n"},
      {"probe cannot be made",
       [&] {
         // A directory already holds the probe's name, so creating a file there fails even for
         // root, whom permission bits would not stop.
         MakeRepo();
         fs::create_directories(root_ / "._check_writeable");
       },
       "'" + root + "' is not writeable", false, std::nullopt},
      {"bad JSON", [&] { MakeRepo("{\"Identity\": [", "4"); }, "Failure to decode config: ", true,
       std::nullopt},
      {"unknown datastore type", [&] { MakeRepo(R"({"Datastore":{"Type":"flatfs"}})"); },
       "unknown datastore type: flatfs", false, std::nullopt},
      {"unusable leveldb directory",
       [&] {
         // A regular file in place of the store's directory fails for any user. Only the start of
         // the message is compared, as the rest carries the detail of the failure.
         MakeRepo();
         WriteFile(root_ / "datastore", "a file where the store should be");
       },
       "unable to open leveldb datastore: ", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so both locations are cleared to keep one row's files from
    // deciding the next row's error.
    fs::remove_all(root_);
    fs::remove_all(base_ / ".kestrum");
    c.setup();
    // Taken after setup and before the run, so that a datastore planted by the row is not blamed
    // on the tool.
    const bool had_datastore = fs::exists(root_ / "datastore");
    RunResult r = Run();
    EXPECT_EQ(r.status, 1);
    // sizeof counts the terminating zero, hence the minus 1. This has to be an ASSERT: with output
    // shorter than the question, the substr below would throw.
    ASSERT_EQ(r.out.substr(0, sizeof kQuestion - 1), kQuestion) << r.out;
    const std::string second = r.out.substr(sizeof kQuestion - 1);
    if (c.prefix_only) {
      EXPECT_EQ(second.substr(0, c.message.size()), c.message) << second;
      // The first line feed is also the last character, so the message stays on one line.
      EXPECT_EQ(second.find('\n'), second.size() - 1) << second;
    } else {
      EXPECT_EQ(second, c.message + "\n");
    }
    if (c.lock_after) {
      EXPECT_EQ(ReadFile(lock), *c.lock_after);
    } else {
      EXPECT_FALSE(fs::exists(lock));
    }
    if (!had_datastore) {
      EXPECT_FALSE(fs::exists(root_ / "datastore"));
    }
    EXPECT_FALSE(fs::exists(root_ / "blocks"));
    // A directory here is the one planted by the probe row; a regular file would be a probe left
    // behind.
    EXPECT_TRUE(!fs::exists(root_ / "._check_writeable") ||
                fs::is_directory(root_ / "._check_writeable"));
  }
}

TEST_F(RepoOpenTest, DefaultRootIsUnderTheHomeDirectory) {
  // The root exists but has no config, so the open fails with a message that names the path the
  // tool settled on.
  fs::create_directories(root_);
  RunResult r = Run({{"VUNE_PATH", std::nullopt}, {"HOME", base_.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kQuestion) + "no vune repo found in " + root_.string() +
                       ".\nplease run: vune init\n");

  // An empty VUNE_PATH counts as unset; a "~/" path is expanded.
  r = Run({{"VUNE_PATH", ""}, {"HOME", base_.string()}});
  EXPECT_EQ(r.out, std::string(kQuestion) + "no vune repo found in " + root_.string() +
                       ".\nplease run: vune init\n");
  // Nothing exists at this path; the error text alone shows how it was expanded.
  r = Run({{"VUNE_PATH", "~/elsewhere"}, {"HOME", base_.string()}});
  EXPECT_EQ(r.out, std::string(kQuestion) + "no vune repo found in " + (base_ / "elsewhere").string() +
                       ".\nplease run: vune init\n");
}

TEST_F(RepoOpenTest, AnUnusablePathIsFatalWithoutTheQuestion) {
  // Only the user's own "~/" form is expanded. The whole output is compared, which proves that the
  // question is absent.
  RunResult r = Run({{"VUNE_PATH", "~nobody/.vune"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "cannot expand user-specific home dir\n");
}

TEST_F(RepoOpenTest, SuccessfulOpenLeavesALockNamingTheToolBehind) {
  MakeRepo();
  // A lock left behind by a process that has ended is stale and replaced.
  WriteFile(root_ / "repo.lock", OwnerRecord(DeadPid()));
  RunResult r = Run();
  // The question accompanies a failed open, so its absence is the sign of success here.
  EXPECT_EQ(r.out.find(kQuestion), std::string::npos) << r.out;
  // The tool's pid is the forked child's, since exec keeps it.
  EXPECT_EQ(ReadFile(root_ / "repo.lock"), OwnerRecord(r.pid));
  EXPECT_FALSE(fs::exists(root_ / "._check_writeable"));
  // LevelDB keeps a file named CURRENT in each database, so finding it shows that a store was
  // really created.
  EXPECT_TRUE(fs::exists(root_ / "datastore" / "CURRENT"));
  EXPECT_FALSE(fs::exists(root_ / "blocks"));

  // The tool never closes the repository: the next run finds its lock stale.
  RunResult again = Run();
  EXPECT_EQ(again.out.find(kQuestion), std::string::npos) << again.out;
  EXPECT_EQ(ReadFile(root_ / "repo.lock"), OwnerRecord(again.pid));
}

// A LevelDB directory the user may not write into. As root (CI) nothing is
// refused, so the tool runs as an unprivileged user from a copy it can run.
TEST_F(RepoOpenTest, LevelDbDirectoryWithoutPermissionFails) {
  MakeRepo();
  fs::create_directories(root_ / "datastore");
  // Read and search remain for the owner, but not write.
  fs::permissions(root_ / "datastore", fs::perms(0500));
  const fs::path tool = base_ / "vune-inspect";
  fs::copy_file(ToolPath(), tool);
  fs::permissions(tool, fs::perms(0755));

  RunOptions opt;
  std::string program = tool.string();
  opt.argv = {"vune-inspect", "content-stat"};
  if (::geteuid() == 0) {
    const uid_t nobody = 65534;
    // The datastore is left out on purpose: it stays root's, so mode 0500 shuts the new user out,
    // while the root directory itself remains writable for the lock and the probe.
    for (const fs::path& p : {root_, root_ / "config", root_ / "version"}) {
      ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0) << p;
    }
    // setpriv drops the ids and groups and then executes the tool in its own place, so status and
    // output are the tool's.
    program = "/usr/bin/setpriv";
    opt.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool.string(),
                "content-stat"};
  }
  opt.env = {{"VUNE_PATH", root_.string()}};
  RunResult r = RunProgram(program, opt);
  EXPECT_EQ(r.status, 1);
  const std::string want = std::string(kQuestion) + "unable to open leveldb datastore: ";
  EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out << r.err;
  EXPECT_FALSE(fs::exists(root_ / "repo.lock"));
  // Write permission is given back before TearDown, because deleting a directory's entries
  // requires it.
  fs::permissions(root_ / "datastore", fs::perms(0755));
}

}  // namespace
}  // namespace vune::e2e
