#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "base/path.h"

namespace vune {

namespace {

// The scratch buffer of the calling thread, made on first use.
char* Scratch() {
  thread_local std::unique_ptr<char[]> scratch;
  if (scratch == nullptr) scratch.reset(new char[kReadScratchSize]);
  return scratch.get();
}

// The pseudo-random source of temporary names: one per thread, so that
// concurrent writers need no lock.
uint32_t NextRandom() {
  thread_local std::minstd_rand rng([] {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    int local = 0;
    uint64_t seed = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                    static_cast<uint64_t>(::gettid()) << 40 ^ reinterpret_cast<uintptr_t>(&local);
    return static_cast<std::minstd_rand::result_type>(seed % 2147483646 + 1);
  }());
  return static_cast<uint32_t>(rng());
}

Error SyncDir(const std::string& dir) {
  int fd = RetryOnEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Error::Sys("open", dir, errno);
  UniqueFd owned(fd);
  if (RetryOnEintr([&] { return ::fsync(fd); }) != 0) return Error::Sys("sync", dir, errno);
  return Error();
}

}  // namespace

// ---- Reading ------------------------------------------------------------------

Result<UniqueFd> OpenForReading(const std::string& path, const ReadOptions& options) {
  const int flags = O_RDONLY | O_CLOEXEC | (options.nonblocking ? O_NONBLOCK : 0);
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), flags); });
  if (fd < 0) return Error::Sys("open", path, errno);
  return UniqueFd(fd);
}

Result<std::string> ReadAll(int fd, const std::string& path, const ReadOptions& options) {
  // Most content fits the scratch buffer. A non-blocking read that returns
  // fewer bytes than asked for has taken what the file holds, so such
  // content costs one read; a blocking one reads on until the end.
  char* scratch = Scratch();
  size_t got = 0;
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd, scratch + got, kReadScratchSize - got); });
    if (n < 0) return Error::Sys("read", path, errno);
    got += static_cast<size_t>(n);
    if (n == 0 || got == kReadScratchSize || options.nonblocking) break;
  }
  if (got < kReadScratchSize) return std::string(scratch, got);

  // Larger content: the rest goes into a buffer sized from the file (or
  // grown while reading when the size says nothing, as for a device).
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
  const bool sized = S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > kReadScratchSize;
  std::string buf(sized ? static_cast<size_t>(st.st_size) : 2 * kReadScratchSize, '\0');
  std::memcpy(buf.data(), scratch, kReadScratchSize);
  for (;;) {
    if (got == buf.size() && sized) {
      // A non-blocking read ends at the size the file had; a blocking one
      // goes on to the end of file, which may have grown meanwhile: the
      // scratch buffer takes the read that finds it.
      if (options.nonblocking) break;
      ssize_t n = RetryOnEintr([&] { return ::read(fd, scratch, kReadScratchSize); });
      if (n < 0) return Error::Sys("read", path, errno);
      if (n == 0) break;
      buf.append(scratch, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    if (got == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = RetryOnEintr([&] { return ::read(fd, buf.data() + got, buf.size() - got); });
    if (n < 0) return Error::Sys("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

Result<std::string> ReadFile(const std::string& path, const ReadOptions& options) {
  Result<UniqueFd> fd = OpenForReading(path, options);
  if (!fd.ok()) return fd.error();
  return ReadAll(fd->get(), path, options);
}

// ---- Writing ------------------------------------------------------------------

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Error::Sys("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// ---- Directories and renames ----------------------------------------------------

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  // Make the parent first.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 0 && path[pend - 1] == '/') --pend;
    if (pend > 0) {
      Error err = MkdirAll(path.substr(0, pend), mode);
      if (err) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, e);
  }
  return Error();
}

Error Rename(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return Error();
  const int e = errno;
  std::string paths;
  paths.reserve(src.size() + 1 + dst.size());
  paths.append(src).append(1, ' ').append(dst);
  return Error::Sys("rename", paths, e);
}

// ---- Temporary files ------------------------------------------------------------

Result<TempFile> TempFile::Create(const TempName& name, mode_t mode, int max_names) {
  std::string path;
  path.reserve(name.prefix.size() + 9);
  Error last;
  for (int i = 0; i < max_names; ++i) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09u",
                  (name.draw ? name.draw() : NextRandom()) % 1000000000u);
    path.assign(name.prefix).append(digits);
    int fd = RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode); });
    if (fd >= 0) return TempFile(UniqueFd(fd), std::move(path));
    const int e = errno;
    last = Error::Sys("open", path, e);
    if (e != EEXIST) break;
  }
  return last;
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      done_(std::exchange(other.done_, true)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

Error TempFile::Write(std::string_view data) { return WriteAll(fd_.get(), data, path_); }

Error TempFile::Sync() {
  if (RetryOnEintr([&] { return ::fsync(fd_.get()); }) != 0)
    return Error::Sys("sync", path_, errno);
  return Error();
}

Error TempFile::Close() { return fd_.Close(path_); }

Error TempFile::RenameOver(const std::string& target, RenameFunc rename) {
  Error err = (rename != nullptr ? rename : Rename)(path_, target);
  if (!err) done_ = true;
  return err;
}

void TempFile::Discard() {
  fd_.reset();
  if (done_) return;
  done_ = true;
  (void)::unlink(path_.c_str());
}

// ---- Atomic replacement -----------------------------------------------------------

Error AtomicWrite(const std::string& target, const AtomicWriteOptions& options,
                  const std::function<Error(TempFile&)>& fill) {
  Result<TempFile> tmp = TempFile::Create(options.name, options.mode, options.max_names);
  if (!tmp.ok()) return tmp.error();
  // Every return before the rename has succeeded leaves the clean-up to the
  // TempFile: closed when still open, then removed.
  if (Error err = fill(*tmp)) return err;
  if (options.sync_file) {
    if (Error err = tmp->Sync()) return err;
  }
  if (Error err = tmp->Close()) return err;
  if (Error err = tmp->RenameOver(target, options.rename)) return err;
  if (options.sync_dir) return SyncDir(DirName(target));
  return Error();
}

Error AtomicWrite(const std::string& target, std::string_view data,
                  const AtomicWriteOptions& options) {
  return AtomicWrite(target, options, [data](TempFile& tmp) { return tmp.Write(data); });
}

}  // namespace vune
