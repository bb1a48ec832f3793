#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"

namespace vune {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunUnprivileged;
using test::WriteFile;

// Bytes that differ from position to position, so that a lost or repeated
// piece shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    dir_ = ::testing::TempDir() + "base_file_test_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
    ::umask(old_umask_);
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  mode_t Mode(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

// ---- Reading ------------------------------------------------------------------

TEST_F(FileTest, ReadsRegularFilesOfEverySizeInBothModes) {
  const size_t sizes[] = {0,
                          1,
                          kReadScratchSize - 1,
                          kReadScratchSize,
                          kReadScratchSize + 1,
                          2 * kReadScratchSize,
                          3 * kReadScratchSize + 5};
  for (size_t size : sizes) {
    const std::string file = dir_ + "/f" + std::to_string(size);
    const std::string content = Pattern(size);
    WriteFile(file, content);
    for (bool nonblocking : {false, true}) {
      Result<std::string> got = vune::ReadFile(file, {.nonblocking = nonblocking});
      ASSERT_TRUE(got.ok()) << size << ": " << got.error().message();
      EXPECT_TRUE(*got == content) << size << " bytes, nonblocking " << nonblocking;
    }
  }
}

TEST_F(FileTest, ReadErrorsNameTheFile) {
  Result<std::string> missing = vune::ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().SysErrno(), ENOENT);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");

  // A directory opens but cannot be read.
  for (bool nonblocking : {false, true}) {
    Result<std::string> dir = vune::ReadFile(dir_, {.nonblocking = nonblocking});
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().SysErrno(), EISDIR);
    EXPECT_EQ(dir.error().message(), "read " + dir_ + ": is a directory");
  }

  // Opening and reading are separate steps, so a caller can tell them apart.
  Result<UniqueFd> fd = OpenForReading(dir_);
  ASSERT_TRUE(fd.ok());
  Result<std::string> read = ReadAll(fd->get(), "named");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "read named: is a directory");
}

TEST_F(FileTest, NonBlockingReadOfANamedPipeTakesWhatItHolds) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // No writer: nothing to read, and no wait for one.
  Result<std::string> got = vune::ReadFile(fifo, {.nonblocking = true});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");

  // A writer that has written nothing yet: the read would wait.
  int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  UniqueFd writer(w);
  got = vune::ReadFile(fifo, {.nonblocking = true});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().SysErrno(), EAGAIN);
  EXPECT_EQ(got.error().message(), "read " + fifo + ": resource temporarily unavailable");

  // What the writer has written so far, while it stays open.
  ASSERT_EQ(::write(w, "abc", 3), 3);
  got = vune::ReadFile(fifo, {.nonblocking = true});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "abc");
}

TEST(ReadAllTest, BlockingReadGoesOnToTheEndOfAPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  // The writer stays open after its first piece, so a first read may well
  // return that piece alone: it must not end the content.
  ASSERT_EQ(::write(w.get(), "first ", 6), 6);
  Result<std::string> got = Error::New("not read");
  std::thread reader([&] { got = ReadAll(r.get(), "pipe"); });
  EXPECT_FALSE(WriteAll(w.get(), "second", "pipe"));
  EXPECT_FALSE(w.Close("pipe"));
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "first second");
}

// ---- Writing ------------------------------------------------------------------

TEST(WriteAllTest, ShortWriteThenTheErrorOfTheNextWrite) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(p[0]), w(p[1]);
  // A small pipe, so that what it holds is read back in one read.
  ASSERT_GT(::fcntl(w.get(), F_SETPIPE_SZ, 4096), 0);
  const int capacity = ::fcntl(w.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ASSERT_LT(static_cast<size_t>(capacity), kReadScratchSize);
  // The first write takes what fits (a short write); the next one finds the
  // pipe full and its error ends the call.
  const std::string data = Pattern(static_cast<size_t>(capacity) + 1000);
  Error err = WriteAll(w.get(), data, "the pipe");
  EXPECT_EQ(err.SysErrno(), EAGAIN);
  EXPECT_EQ(err.message(), "write the pipe: resource temporarily unavailable");
  Result<std::string> got = ReadAll(r.get(), "pipe", {.nonblocking = true});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == data.substr(0, static_cast<size_t>(capacity)));

  // Without a path the message names none (standard output and error).
  ::close(r.release());
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  err = WriteAll(w.get(), "x", "");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(err.message(), "write: broken pipe");
}

void Interrupted(int) {}

TEST(WriteAllTest, ResumesAfterInterruptedAndShortWrites) {
  // Signals without SA_RESTART interrupt the blocked writer: each write then
  // returns what it has moved so far, or fails with EINTR when it has moved
  // nothing. Either way every byte must arrive once, in order.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = Interrupted;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  const std::string data = Pattern(4 << 20);
  Error result;
  std::thread writer([&] {
    result = WriteAll(w.get(), data, "pipe");
    w.reset();
  });
  std::string got;
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::read(r.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// ---- Directories ----------------------------------------------------------------

TEST(MkdirAllTest, MakesParentsAndRefusesAFile) {
  std::string base = ::testing::TempDir() + "mkdirall_" + std::to_string(::getpid());
  std::filesystem::remove_all(base);
  EXPECT_FALSE(MkdirAll(base + "/a/b//c/", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b/c"));
  EXPECT_FALSE(MkdirAll(base + "/a/b", 0755));
  WriteFile(base + "/file", "x");
  Error err = MkdirAll(base + "/file", 0755);
  EXPECT_EQ(err.SysErrno(), ENOTDIR);
  EXPECT_EQ(err.message(), "mkdir " + base + "/file: not a directory");
  EXPECT_EQ(MkdirAll(base + "/file/sub", 0755).SysErrno(), ENOTDIR);
  std::filesystem::remove_all(base);
}

// ---- Temporary files ------------------------------------------------------------

TEST_F(FileTest, TempFileNamesAndCollisions) {
  const std::string prefix = dir_ + "/put-";
  std::vector<uint32_t> draws = {7, 1234567890};
  size_t next = 0;
  auto draw = [&] { return draws[next++ % draws.size()]; };

  Result<TempFile> a = TempFile::Create({prefix, draw}, 0600);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->path(), prefix + "000000007");
  // The first name is taken now; the next draw is used, modulo 10^9.
  Result<TempFile> b = TempFile::Create({prefix, draw}, 0600);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->path(), prefix + "234567890");

  // Every name taken: the last create error, after max_names names.
  next = 0;
  Result<TempFile> c = TempFile::Create({prefix, draw}, 0600, 3);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(c.error().SysErrno(), EEXIST);
  EXPECT_EQ(c.error().message(), "open " + prefix + "000000007: file exists");

  // Any other create error ends the redraws at once.
  next = 0;
  Result<TempFile> e = TempFile::Create({dir_ + "/missing/put-", draw}, 0600);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(e.error().SysErrno(), ENOENT);
  EXPECT_EQ(e.error().message(),
            "open " + dir_ + "/missing/put-000000007: no such file or directory");

  // The per-thread source gives nine digits too.
  Result<TempFile> d = TempFile::Create({prefix, nullptr}, 0600);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->path().size(), prefix.size() + 9);
  EXPECT_TRUE(std::all_of(d->path().begin() + prefix.size(), d->path().end(),
                          [](char ch) { return ch >= '0' && ch <= '9'; }));
}

TEST_F(FileTest, TempFileIsRemovedUnlessMovedIntoPlace) {
  const std::string target = dir_ + "/target";
  std::string moved_name;
  {
    Result<TempFile> kept = TempFile::Create({dir_ + "/t"}, 0640);
    Result<TempFile> dropped = TempFile::Create({dir_ + "/t"}, 0600);
    ASSERT_TRUE(kept.ok() && dropped.ok());
    EXPECT_EQ(Mode(kept->path()), 0640u);
    EXPECT_EQ(Entries().size(), 2u);
    ASSERT_FALSE(kept->Write("content"));
    ASSERT_FALSE(kept->Close());
    EXPECT_EQ(kept->fd(), -1);
    ASSERT_FALSE(kept->RenameOver(target));

    // Ownership moves with the value: the moved-from one removes nothing.
    TempFile owner = std::move(dropped).value();
    moved_name = owner.path();
    EXPECT_TRUE(fs::exists(moved_name));
  }
  EXPECT_FALSE(fs::exists(moved_name));
  EXPECT_EQ(Entries(), std::vector<std::string>{"target"});
  EXPECT_EQ(ReadFile(target), "content");

  // A failed rename leaves the file to its owner, who removes it.
  {
    Result<TempFile> tmp = TempFile::Create({dir_ + "/t"}, 0600);
    ASSERT_TRUE(tmp.ok());
    Error err = tmp->RenameOver(dir_ + "/missing/x");
    EXPECT_EQ(err.SysErrno(), ENOENT);
    EXPECT_EQ(err.message(),
              "rename " + tmp->path() + " " + dir_ + "/missing/x: no such file or directory");
    EXPECT_TRUE(fs::exists(tmp->path()));
    tmp->Discard();
    EXPECT_FALSE(fs::exists(tmp->path()));
    tmp->Discard();  // idempotent
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"target"});
}

// ---- Atomic replacement -----------------------------------------------------------

TEST_F(FileTest, AtomicWriteReplacesTheTargetInEveryVariant) {
  const std::string target = dir_ + "/config";
  WriteFile(target, "old content, longer than the new one");
  struct Variant {
    mode_t mode;
    bool sync_file;
    bool sync_dir;
  } variants[] = {
      {0600, false, false}, {0600, true, false}, {0644, true, true}, {0640, false, true}};
  int round = 0;
  for (const Variant& v : variants) {
    const std::string content = "new " + std::to_string(round++);
    AtomicWriteOptions options;
    options.name.prefix = target;
    options.mode = v.mode;
    options.sync_file = v.sync_file;
    options.sync_dir = v.sync_dir;
    ASSERT_FALSE(AtomicWrite(target, content, options));
    EXPECT_EQ(ReadFile(target), content);
    // The new file brings its own mode: the temporary file's.
    EXPECT_EQ(Mode(target), v.mode);
    EXPECT_EQ(Entries(), std::vector<std::string>{"config"});
  }

  // The caller's rename does the move.
  std::vector<std::string> renamed;
  static std::vector<std::string>* log;
  log = &renamed;
  AtomicWriteOptions options;
  options.name.prefix = target;
  options.rename = [](const std::string& src, const std::string& dst) {
    log->push_back(src + " -> " + dst);
    return Rename(src, dst);
  };
  ASSERT_FALSE(AtomicWrite(target, "renamed", options));
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_TRUE(renamed[0].starts_with(target)) << renamed[0];
  EXPECT_TRUE(renamed[0].ends_with(" -> " + target)) << renamed[0];
  EXPECT_EQ(ReadFile(target), "renamed");
}

TEST_F(FileTest, FailedAtomicWritesLeaveTheTargetAndNoTemporaryFile) {
  const std::string target = dir_ + "/config";
  WriteFile(target, "old");
  AtomicWriteOptions options;
  options.name.prefix = target;
  options.sync_file = true;

  // The content cannot be made: fill's error, after the file was created.
  Error fill_err = Error::New("cannot encode");
  std::string seen_tmp;
  Error err = AtomicWrite(target, options, [&](TempFile& tmp) {
    seen_tmp = tmp.path();
    (void)tmp.Write("partial");
    return fill_err;
  });
  EXPECT_TRUE(err == fill_err);
  EXPECT_TRUE(seen_tmp.starts_with(target)) << seen_tmp;
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"config"});

  // The rename fails: a directory stands where the file should go.
  fs::create_directory(dir_ + "/isdir");
  AtomicWriteOptions into_dir;
  into_dir.name.prefix = dir_ + "/isdir";
  err = AtomicWrite(dir_ + "/isdir", "x", into_dir);
  EXPECT_EQ(err.SysErrno(), EISDIR) << err.message();
  EXPECT_TRUE(err.message().starts_with("rename " + dir_ + "/isdir")) << err.message();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"config", "isdir"}));

  // The caller's rename fails: its error comes back unchanged.
  static Error rename_err;
  rename_err = Error::New("refused");
  AtomicWriteOptions refusing = options;
  refusing.rename = [](const std::string&, const std::string&) { return rename_err; };
  EXPECT_TRUE(AtomicWrite(target, "new", refusing) == rename_err);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"config", "isdir"}));

  // The temporary file cannot be made: the directory is not writable for
  // the user (a root run checks as the user nobody).
  EXPECT_TRUE(RunUnprivileged([&] {
    Error e = AtomicWrite(target, "new", options);
    return e.SysErrno() == EACCES && e.message().starts_with("open " + target) &&
           e.message().ends_with(": permission denied");
  }));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"config", "isdir"}));
}

TEST_F(FileTest, AFailedDirectoryFlushComesAfterTheReplacement) {
  // A directory that can be written and entered but not opened for reading.
  const std::string sub = dir_ + "/sub";
  fs::create_directory(sub);
  const std::string target = sub + "/config";
  WriteFile(target, "old");
  ::chmod(sub.c_str(), 0777);
  ASSERT_EQ(::chmod(sub.c_str(), 0333), 0);
  EXPECT_TRUE(RunUnprivileged([&] {
    AtomicWriteOptions options;
    options.name.prefix = target;
    options.sync_dir = true;
    Error e = AtomicWrite(target, "new", options);
    return e.SysErrno() == EACCES && e.message() == "open " + sub + ": permission denied";
  }));
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(fs::directory_iterator(sub)->path().filename(), "config");
}

}  // namespace
}  // namespace vune
