#include "repo/fsrepo/lock/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/fd.h"
#include "base/file.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "base/path.h"
#include "base/quote.h"
#include "log/log.h"

namespace vune::lock {

namespace {

// The package's logger; made at start-up, nothing logs through it.
[[maybe_unused]] const log::EventLogger* logger = nullptr;

// Process-wide table of held lock files (absolute paths).
std::mutex& TableMutex() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}
std::set<std::string>& Table() {
  static NoDestructor<std::set<std::string>> table;
  return *table;
}

// One past the largest process id the system hands out.
int64_t PidLimit() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int64_t limit = 0;
  if (in >> limit && limit > 1) return limit;
  return 4194304 + 1;  // the kernel's upper bound for pid_max
}

bool ProcessExists(int64_t pid) {
  if (pid < 1 || pid >= PidLimit()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// Reads the owner id from a lock file's contents: the first JSON value must
// be an object; its members are taken in order and every one named OwnerPID
// (exactly or without regard to case) sets the id, a null leaving it as it
// is. Any other value for it (a fraction, an exponent, an integer outside the
// 64-bit range, text, a container) or contents of another shape make the
// contents invalid. Returns 0 for invalid contents or no owner.
class OwnerReader {
 public:
  using json = nlohmann::json;

  bool null() { return Scalar(Kind::kNull); }
  bool boolean(bool) { return Scalar(Kind::kOther); }
  bool number_integer(json::number_integer_t v) {
    value_ = v;
    return Scalar(Kind::kInt);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Scalar(Kind::kOther);
    value_ = static_cast<int64_t>(v);
    return Scalar(Kind::kInt);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(Kind::kOther); }
  bool string(json::string_t&) { return Scalar(Kind::kOther); }
  bool binary(json::binary_t&) { return Fail(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) object_ = true;
    if (depth_ == 1 && want_) return Fail();
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) want_ = Matches(k);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0 || (depth_ == 1 && want_)) return Fail();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return Fail();
  }

  int64_t pid() const { return bad_ || !object_ ? 0 : pid_; }

 private:
  enum class Kind { kNull, kInt, kOther };

  static bool Matches(const std::string& k) {
    if (k == "OwnerPID") return true;
    std::string folded = k;
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded == "ownerpid";
  }
  bool Scalar(Kind kind) {
    if (depth_ == 0) return Fail();  // the first value is not an object
    if (depth_ != 1 || !want_) return true;
    if (kind == Kind::kOther) return Fail();
    if (kind == Kind::kInt) pid_ = value_;
    return true;
  }
  bool Fail() {
    bad_ = true;
    return false;
  }

  int depth_ = 0;
  bool object_ = false;
  bool want_ = false;
  bool bad_ = false;
  int64_t value_ = 0;
  int64_t pid_ = 0;
};

class FileLock : public Closer {
 public:
  FileLock(std::string abs, UniqueFd fd) : abs_(std::move(abs)), fd_(std::move(fd)) {}

  Error Close() override {
    std::lock_guard<std::mutex> guard(TableMutex());
    if (closed_) return result_;
    closed_ = true;
    Table().erase(abs_);
    Error close_err = fd_.Close(abs_);
    if (::unlink(abs_.c_str()) != 0) {
      result_ = Error::Sys("remove", abs_, errno);
    } else {
      result_ = close_err;
    }
    return result_;
  }

 private:
  const std::string abs_;
  UniqueFd fd_;          // guarded by TableMutex()
  bool closed_ = false;  // guarded by TableMutex()
  Error result_;         // guarded by TableMutex()
};

// The owner's process id recorded in the lock file at abs, 0 when the
// contents are not a valid owner record or cannot be read. nullopt when the
// file cannot be opened: it then counts as free.
std::optional<int64_t> RecordedOwner(const std::string& abs) {
  Result<UniqueFd> fd = OpenForReading(abs);
  if (!fd.ok()) return std::nullopt;
  Result<std::string> data = ReadAll(fd->get(), abs);
  return data.ok() ? ParseOwner(*data) : 0;
}

// Steps of taking the lock file itself; on success *fd holds it open.
Error LockAbs(const std::string& abs, UniqueFd* fd) {
  struct stat st;
  if (::stat(abs.c_str(), &st) == 0 && st.st_size > 0) {
    if (std::optional<int64_t> pid = RecordedOwner(abs)) {
      if (*pid == 0) {
        return Error::Format("can't Lock file %s: has invalid contents", Quote(abs).c_str());
      }
      if (ProcessExists(*pid)) {
        return Error::Format("file %s already locked", Quote(abs).c_str());
      }
      ::unlink(abs.c_str());  // stale; a failed removal shows in the create below
    }
  }
  UniqueFd wfd(::open(abs.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666));
  if (!wfd) {
    Error sys = Error::Sys("open", abs, errno);
    return Error::Format("failed to create lock file %s %s", abs.c_str(), sys.message().c_str());
  }
  Error err = WriteAll(wfd.get(), OwnerRecord(::getpid()), abs);
  if (err) {
    // The file is ours (created exclusively); leaving it would block every
    // later opener.
    wfd.reset();
    ::unlink(abs.c_str());
    return Error::Format("cannot write owner pid: %s", err.message().c_str());
  }
  *fd = std::move(wfd);
  return Error();
}

}  // namespace

std::string OwnerRecord(int64_t pid) { return "{\"OwnerPID\":" + std::to_string(pid) + "}\n"; }

int64_t ParseOwner(std::string_view contents) {
  OwnerReader reader;
  try {
    nlohmann::json::sax_parse(contents.begin(), contents.end(), &reader,
                              nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    return 0;
  }
  return reader.pid();
}

Result<std::shared_ptr<Closer>> LockFile(const std::string& path) {
  std::string abs;
  if (!path.empty() && path[0] == '/') {
    abs = CleanPath(path);
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Error::Sys("getwd", "", errno);
    abs = JoinPath(buf, path);
  }

  std::lock_guard<std::mutex> guard(TableMutex());
  if (Table().count(abs)) {
    return Error::Format("file %s already locked", Quote(abs).c_str());
  }
  UniqueFd fd;
  Error err = LockAbs(abs, &fd);
  if (err) return Error::Format("cannot acquire lock: %s", err.message().c_str());
  Table().insert(abs);
  return std::shared_ptr<Closer>(std::make_shared<FileLock>(abs, std::move(fd)));
}

Result<std::shared_ptr<Closer>> Lock(const std::string& confdir) {
  return LockFile(JoinPath(confdir, kLockFile));
}

void Init() {
  static InitOnce once;
  once.Run([] {
    log::Init();
    logger = &log::Logger("lock");
  });
}

}  // namespace vune::lock
