/*
 * Works out where the repository and its configuration file live, and runs the package's start-up
 * once. Filename goes through Path, which asks PathRoot when it is given no root; PathRoot takes
 * the environment's value or hands the default to ExpandHome. An error from the home lookup passes
 * up this chain unchanged.
 */
#include "repo/config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "base/path.h"
#include "halvex-crypto/crypto.h"
#include "halvex-peer/peer.h"
#include "log/log.h"

namespace vune::config {

namespace {

VUNE_DEFINE_ERROR(ErrInvalidPeerAddrValue, "invalid peer address")

// The package's logger; made at start-up, nothing logs through it yet.
[[maybe_unused]] const log::EventLogger* logger = nullptr;

}  // namespace

const Error& ErrInvalidPeerAddr() { return ErrInvalidPeerAddrValue(); }

Result<std::string> PathRoot() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* env = std::getenv(std::string(kEnvDir).c_str());
  if (env && *env) return std::string(env);
  return ExpandHome(kDefaultPathRoot);
}

Result<std::string> Path(std::string_view configroot, std::string_view extension) {
  if (configroot.empty()) {
    Result<std::string> root = PathRoot();
    if (!root.ok()) return root.error();
    return JoinPathOrEmpty(*root, extension);
  }
  return JoinPathOrEmpty(configroot, extension);
}

Result<std::string> Filename(std::string_view configroot) {
  return Path(configroot, kDefaultConfigFile);
}

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The home directory, or empty when none can be found.
std::string HomeDir() {
  std::string drive = Getenv("HOMEDRIVE"), path = Getenv("HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  std::string home = Getenv("USERPROFILE");
  if (!home.empty()) return home;
  home = Getenv("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, so a fixed starting size stands in.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw, *result = nullptr;
  // ERANGE means the buffer was too small. Starting at 16384, six doublings reach the 1 MiB cap,
  // and the seventh call is the last.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // pw_dir points into buf, so it must be copied into the returned string before buf goes away.
  if (result && result->pw_dir && *result->pw_dir) return result->pw_dir;
  return std::string();
}

}  // namespace

Result<std::string> ExpandHome(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') {
    return Error::New("cannot expand user-specific home dir");
  }
  std::string home = HomeDir();
  if (home.empty()) return Error::New("HOMEDRIVE, HOMEPATH, and USERPROFILE are blank");
  // For a bare "~" the rest is empty, which gives the home directory itself.
  return JoinPathOrEmpty(home, path.substr(1));
}

void Init() {
  static InitOnce once;
  once.Run([] {
    log::Init();
    crypto::Init();
    peer::Init();
    ErrInvalidPeerAddr();
    logger = &log::Logger("config");
  });
}

}  // namespace vune::config
