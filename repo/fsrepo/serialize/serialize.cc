/*
 * Loads configuration by reading a file into one string and handing it to config::Unmarshal, and
 * saves it by marshalling a map into a temporary sibling that is renamed over the target. Both
 * ReadConfigFile overloads run the same template, and Load puts an existence check in front of it.
 * Saving depends on its order: directory, temporary file, content, fsync, close, rename. A failure
 * once the temporary file exists unlinks it before the error is returned.
 */
#include "repo/fsrepo/serialize/serialize.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "log/log.h"
#include "vune-util/util.h"

namespace vune::serialize {

namespace {

// The package's logger; made at start-up, nothing logs through it yet.
[[maybe_unused]] const log::EventLogger* logger = nullptr;

Error DecodeError(const Error& err) {
  return Error::Format("Failure to decode config: %s", err.message().c_str());
}

// Reads the whole file into *data. Open errors come back as they are; read
// errors wrapped as decoding failures (the decoder is what reads).
Error ReadAll(const std::string& filename, std::string* data) {
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", filename, errno);
  char buf[65536];
  Error err;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // The error is built before ::close runs below, because close may overwrite errno.
      err = DecodeError(Error::Sys("read", filename, errno));
      break;
    }
  }
  ::close(fd);
  return err;
}

// Decoding starts only once the whole file is in memory, so a failed open or read leaves *target
// untouched.
template <class Target>
Error ReadInto(const std::string& filename, Target* target) {
  std::string data;
  Error err = ReadAll(filename, &data);
  if (err) return err;
  err = config::Unmarshal(data, target);
  if (err) return DecodeError(err);
  return Error();
}

// The directory part of a path, cleaned ("." when there is none).
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept so that a file in the root has a directory: "/config" gives "/", not an
  // empty string.
  return config::CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Nine pseudo-random decimal digits.
std::string RandomDigits() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The sum lies between 1000000000 and 1999999999, so it has ten digits and starts with 1.
  // Dropping that 1 keeps leading zeros: a remainder of 42 gives "1000000042", then "000000042".
  std::string s = std::to_string(1000000000 + rng() % 1000000000);
  return s.substr(1);
}

Error WriteAll(int fd, const std::string& path, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked; done moves on by what was taken and the loop sends
    // the rest.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

// Marshal of the value, written to fd in one piece.
Error Encode(int fd, const std::string& path, const config::Map& value) {
  Result<std::string> text = config::Marshal(config::Value(value));
  if (!text.ok()) return text.error();
  return WriteAll(fd, path, *text);
}

}  // namespace

Result<config::Config> Load(const std::string& filename) {
  if (!util::FileExists(filename)) {
    return Error::New("vune not initialized, please run 'vune init'");
  }
  config::Config cfg;
  Error err = ReadConfigFile(filename, &cfg);
  if (err) return err;
  return cfg;
}

Error ReadConfigFile(const std::string& filename, config::Config* cfg) {
  return ReadInto(filename, cfg);
}

Error ReadConfigFile(const std::string& filename, config::Map* m) {
  return ReadInto(filename, m);
}

Error WriteConfigFile(const std::string& filename, const config::Map& value) {
  const std::string dir = DirName(filename);
  Error err = config::MkdirAll(dir, 0775);
  if (err) return err;

  // An exclusive create under a fresh name; names taken are retried.
  const std::string prefix = config::JoinPath(dir, BaseName(filename));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = prefix + RandomDigits();
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a taken name is worth another try. After 10000 taken names fd is still negative and
    // EEXIST is reported.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Error::Sys("open", tmp, errno);

  err = Encode(fd, tmp, value);
  // Flushed before the rename, so that after a crash the final name does not stand for content
  // that had not reached the disk.
  if (!err && ::fsync(fd) != 0) err = Error::Sys("sync", tmp, errno);
  if (err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::close(fd) != 0) {
    err = Error::Sys("close", tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), filename.c_str()) != 0) {
    err = Error::Sys("rename", tmp + " " + filename, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  log::Init();
  config::Init();
  util::Init();
  logger = &log::Logger("fsrepo");
}

}  // namespace vune::serialize
