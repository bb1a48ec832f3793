/*
 * Reads a repository's format version from its "version" file and holds the process-wide
 * distribution path. A missing file gets its own error type, so callers can tell it from
 * unreadable or malformed content. Init may overwrite the string DistPath refers to, without a
 * lock, so it must run before other threads read it.
 */
#include "repo/fsrepo/migrations/migrations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/file.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "base/path.h"
#include "base/quote.h"

namespace vune::migrations {

namespace {

std::string& DistPathValue() {
  static NoDestructor<std::string> value(kDefaultDistPath);
  return *value;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer with an optional sign, 64-bit; the error quotes the text.
Result<int64_t> ParseDecimal(std::string_view text) {
  auto syntax = [&] { return Error::Format("parsing %s: invalid syntax", Quote(text).c_str()); };
  auto range = [&] { return Error::Format("parsing %s: value out of range", Quote(text).c_str()); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  // A negative number may reach 2^63, one more than a positive one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so n cannot pass limit: with n at 922337203685477580 and no
    // minus sign, digit 7 fits and 8 is out of range.
    if (n > (limit - d) / 10) return range();
    n = n * 10 + d;
  }
  if (!neg) return static_cast<int64_t>(n);
  // Negating 2^63 as int64_t would overflow, so the minimum is returned directly.
  if (n == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(n);
}

}  // namespace

std::string RepoPath::VersionFile() const { return JoinPath(path_, "version"); }

Result<int64_t> RepoPath::Version() const {
  if (path_.empty()) return Error::Format("invalid repo path \"%s\"", path_.c_str());
  const std::string fn = VersionFile();
  struct stat st;
  // Other stat failures go on to ReadFile, which reports its own error.
  if (::stat(fn.c_str(), &st) != 0 && errno == ENOENT) {
    return Error::FromRep(std::make_shared<const VersionFileNotFound>(path_));
  }
  Result<std::string> data = ReadFile(fn);
  if (!data.ok()) return data.error();
  // "4\n" parses as 4; a blank file becomes empty text and fails as invalid syntax.
  std::string_view text = *data;
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return ParseDecimal(text);
}

const std::string& DistPath() { return DistPathValue(); }

void Init() {
  static InitOnce once;
  once.Run([] {
    const char* env = std::getenv("VUNE_DIST_PATH");
    // An empty variable keeps the default.
    if (env && *env) DistPathValue() = env;
  });
}

}  // namespace vune::migrations
