#include "ds-flatfs/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/path.h"
#include "ds-flatfs/os-rename/rename.h"

namespace vune::flatfs::internal {

namespace {

constexpr std::string_view kPadding = "________________";  // kMaxPrefixLen "_"
static_assert(kPadding.size() == kMaxPrefixLen);

// Walks path's "/"-separated elements the way cleaning does and reports
// whether a ".." ever climbs above the starting point. depth carries over
// from one call to the next.
bool Climbs(std::string_view path, int* depth) {
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (--*depth < 0) return true;
    } else {
      ++*depth;
    }
  }
  return false;
}

// Whether the "/"-separated elements of p (after one leading "/" when
// rooted is set) are all non-empty and neither "." nor "..": such a path
// is its own cleaning, and so is its join with another such path.
bool PlainElements(std::string_view p, bool rooted) {
  if (rooted) {
    if (p.empty() || p[0] != '/') return false;
    p.remove_prefix(1);
  }
  if (p.empty()) return false;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (j == p.size()) return true;
    i = j + 1;
  }
}

WalkEntry::Kind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return WalkEntry::Kind::kRegular;
  if (S_ISDIR(mode)) return WalkEntry::Kind::kDirectory;
  return WalkEntry::Kind::kOther;
}

}  // namespace

Result<Location> Encode(std::string_view root, int prefix_len, std::string_view key_text) {
  if (key_text.find('\0') != std::string_view::npos) {
    return Error::New("flatfs: key holds a NUL byte");
  }
  std::string_view name = key_text;
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  std::string prefix(name.substr(0, static_cast<size_t>(prefix_len)));
  if (prefix.size() < static_cast<size_t>(prefix_len)) {
    prefix.append(kPadding.substr(0, static_cast<size_t>(prefix_len) - prefix.size()));
  }
  // The common case needs no cleaning: when the store path and NAME have
  // only plain elements and the prefix is one plain element, so do the joins.
  if (prefix_len > 0 && prefix.find('/') == std::string::npos && prefix != "." && prefix != ".." &&
      PlainElements(root, !root.empty() && root[0] == '/') &&
      (name.empty() || PlainElements(name, false))) {
    Location loc;
    loc.dir.reserve(root.size() + 1 + prefix.size());
    loc.dir.append(root).append(1, '/').append(prefix);
    loc.file.reserve(loc.dir.size() + 1 + name.size() + 5);
    loc.file.append(loc.dir).append(1, '/').append(name).append(".data");
    return loc;
  }
  std::string leaf;
  leaf.reserve(name.size() + 5);
  leaf.append(name).append(".data");
  int depth = 0;
  if (Climbs(prefix, &depth) || Climbs(leaf, &depth)) {
    return Error::Format("flatfs: key %.*s leads outside the store directory",
                         static_cast<int>(key_text.size()), key_text.data());
  }
  Location loc;
  loc.dir = JoinPath(root, prefix);
  loc.file = JoinPath(loc.dir, leaf);
  return loc;
}

bool DecodeName(std::string_view file, std::string_view* stem) {
  // The extension is ".data" exactly when the text ends with it: "data"
  // holds neither "." nor "/", so that "." is the last one, and it lies in
  // the last element.
  if (!file.ends_with(".data")) return false;
  *stem = file.substr(0, file.size() - 5);
  return true;
}

Error MakePrefixDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return Error();
  return Error::Sys("mkdir", dir, errno);
}

AtomicWriteOptions TempFileOptions(std::string_view dir, bool sync) {
  AtomicWriteOptions opts;
  opts.name.prefix.reserve(dir.size() + 5);
  opts.name.prefix.append(dir);
  if (opts.name.prefix.empty() || opts.name.prefix.back() != '/') opts.name.prefix.push_back('/');
  opts.name.prefix.append("put-");
  opts.mode = 0600;
  opts.max_names = kMaxTempNames;
  opts.sync_file = sync;
  opts.sync_dir = false;  // directory entries are never flushed
  opts.rename = osrename::Rename;
  return opts;
}

Error WriteAtomically(const Location& loc, std::string_view value, bool sync) {
  if (Error err = MakePrefixDir(loc.dir)) return err;
  return AtomicWrite(loc.file, value, TempFileOptions(loc.dir, sync));
}

bool IsTooManyOpenFiles(const Error& err) {
  int e = err.SysErrno();
  return e == EMFILE || e == ENFILE;
}

Error RetryOnTooManyOpenFiles(const std::function<Error()>& attempt,
                              const std::function<void(int ms)>& on_retry,
                              const std::function<void(std::chrono::milliseconds)>& sleep) {
  Error err;
  for (int i = 1; i <= kPutMaxRetries; ++i) {
    err = attempt();
    if (!err || !IsTooManyOpenFiles(err) || i == kPutMaxRetries) return err;
    on_retry(100 * i);
    sleep(std::chrono::milliseconds(100 * i));
  }
  return err;
}

// One name of a directory listing, held in its frame's arena.
struct WalkIterator::Name {
  // The name's first 8 bytes, big-endian, zero-padded: comparing these
  // orders most names of a directory without looking at the text (a name
  // holds no zero byte, so the padding sorts as the end of the name does).
  uint64_t head;
  uint32_t off;
  uint32_t len;
  WalkEntry::Kind kind;
  int err;  // errno of inspecting it, 0 when it was inspected
};

namespace {

uint64_t HeadOf(std::string_view name) {
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) {
    h = (h << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return h;
}

}  // namespace

// A directory the walk is inside: its path and its sorted, inspected names.
struct WalkIterator::Frame {
  std::string path;
  std::string arena;
  std::vector<Name> names;
  size_t next = 0;  // the name to present next

  std::string_view View(const Name& nm) const {
    return std::string_view(arena).substr(nm.off, nm.len);
  }
};

WalkIterator::WalkIterator(std::string root) : root_(std::move(root)) {}

WalkIterator::~WalkIterator() = default;

bool WalkIterator::Next(WalkEntry* e) {
  if (!started_) return Start(e);
  for (;;) {
    if (root_fd_) {
      if (List(std::move(root_fd_), std::string_view(), root_, CleanPath(root_), e)) return true;
    } else if (enter_) {
      enter_ = false;
      if (Enter(e)) return true;
    }
    while (depth_ > 0 && frames_[depth_ - 1]->next == frames_[depth_ - 1]->names.size()) --depth_;
    if (depth_ == 0) return false;
    Frame& f = *frames_[depth_ - 1];
    const Name& nm = f.names[f.next++];
    *e = WalkEntry{f.path, f.View(nm), nm.kind, Error()};
    if (nm.err != 0) {
      e->error = Error::Sys("lstat", e->Path(), nm.err);
    } else if (nm.kind == WalkEntry::Kind::kDirectory) {
      enter_ = true;
    }
    return true;
  }
}

bool WalkIterator::Start(WalkEntry* e) {
  started_ = true;
  *e = WalkEntry{std::string_view(), root_, WalkEntry::Kind::kDirectory, Error()};
  int fd = RetryOnEintr([&] { return ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd >= 0) {
    root_fd_.reset(fd);
    buf_.resize(64 * 1024);
    return true;
  }
  int err = errno;
  if (err != ENOTDIR) {
    e->error = Error::Sys("open", root_, err);
    return true;
  }
  // Not a directory (nor a link to one): present it as it is.
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0) {
    e->error = Error::Sys("lstat", root_, errno);
  } else {
    e->kind = KindOfMode(st.st_mode);
  }
  return true;
}

bool WalkIterator::Enter(WalkEntry* e) {
  const Frame& parent = *frames_[depth_ - 1];
  const Name& nm = parent.names[parent.next - 1];
  *e = WalkEntry{parent.path, parent.View(nm), WalkEntry::Kind::kDirectory, Error()};
  std::string child = e->Path();
  int fd = RetryOnEintr(
      [&] { return ::open(child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    int err = errno;
    // Replaced by a link or a file since the listing: no longer a directory
    // to enter.
    if (err == ENOTDIR || err == ELOOP) return false;
    e->error = Error::Sys("open", child, err);
    return true;
  }
  return List(UniqueFd(fd), e->dir, e->name, std::move(child), e);
}

bool WalkIterator::List(UniqueFd fd, std::string_view parent, std::string_view name,
                        std::string path, WalkEntry* e) {
  if (depth_ == frames_.size()) frames_.push_back(std::make_unique<Frame>());
  Frame& f = *frames_[depth_];
  f.path = std::move(path);
  f.arena.clear();
  f.names.clear();
  f.next = 0;
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::getdents64(fd.get(), buf_.data(), buf_.size()); });
    if (n < 0) {
      int err = errno;
      fd.reset();
      *e = WalkEntry{parent, name, WalkEntry::Kind::kDirectory, Error::Sys("readdir", f.path, err)};
      return true;
    }
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf_.data() + pos);
      pos += d->d_reclen;
      std::string_view dn(d->d_name);
      if (dn == "." || dn == "..") continue;
      Name nm{HeadOf(dn), static_cast<uint32_t>(f.arena.size()), static_cast<uint32_t>(dn.size()),
              WalkEntry::Kind::kOther, 0};
      f.arena.append(dn);
      switch (d->d_type) {
        case DT_REG:
          nm.kind = WalkEntry::Kind::kRegular;
          break;
        case DT_DIR:
          nm.kind = WalkEntry::Kind::kDirectory;
          break;
        case DT_UNKNOWN:
          nm.err = -1;  // inspected below, once the arena no longer moves
          break;
        default:
          break;
      }
      f.names.push_back(nm);
    }
  }
  std::sort(f.names.begin(), f.names.end(), [&f](const Name& a, const Name& b) {
    if (a.head != b.head) return a.head < b.head;
    return f.View(a) < f.View(b);
  });
  // Inspect entries the listing gave no type for, and always the first one,
  // so that a directory that can be listed but whose entries cannot be
  // inspected fails here as a full inspection would.
  std::string entry;
  for (size_t i = 0; i < f.names.size(); ++i) {
    Name& nm = f.names[i];
    if (i != 0 && nm.err == 0) continue;
    struct stat st;
    entry.assign(f.View(nm));
    if (::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      nm.err = errno;
    } else {
      nm.err = 0;
      nm.kind = KindOfMode(st.st_mode);
    }
  }
  fd.reset();  // closed before the first entry is presented
  ++depth_;
  return false;
}

Error Walk(const std::string& root, const WalkFunc& fn) {
  WalkIterator it(root);
  WalkEntry e;
  while (it.Next(&e)) {
    if (Error err = fn(e)) return err;
  }
  return Error();
}

std::string WalkEntry::Path() const {
  if (dir.empty()) return std::string(name);
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir);
  if (p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace vune::flatfs::internal
