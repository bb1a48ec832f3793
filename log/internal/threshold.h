// Internal to the log package: the cached level threshold of one module,
// which lets a disabled line cost two atomic loads. Included by
// "log/log.h"; not for use elsewhere.
#ifndef VUNE_LOG_INTERNAL_THRESHOLD_H_
#define VUNE_LOG_INTERNAL_THRESHOLD_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace vune::log {

enum class Level : int;  // defined in "log/log.h"

namespace internal {

// Bumped whenever the level table changes; a module's cached threshold is
// valid while it carries the current generation. Starts at 1.
extern constinit std::atomic<uint64_t> level_generation;

// One module's leveled logger: its name and a cached threshold. Made by
// Logger() and kept in the registry; never destroyed.
class ModuleLogger {
 public:
  explicit ModuleLogger(std::string module) : module_(std::move(module)) {}
  ModuleLogger(const ModuleLogger&) = delete;
  ModuleLogger& operator=(const ModuleLogger&) = delete;

  const std::string& module() const { return module_; }

  // Whether the level passes the module's threshold: two atomic loads unless
  // the level table changed since the last call.
  bool Enabled(Level level) const {
    uint64_t c = cache_.load(std::memory_order_acquire);
    if ((c >> 8) != level_generation.load(std::memory_order_acquire)) c = Refresh();
    return static_cast<uint64_t>(level) <= (c & 0xff);
  }

 private:
  // Looks the threshold up in the level table; returns and caches
  // (generation << 8 | rank).
  uint64_t Refresh() const;

  const std::string module_;
  mutable std::atomic<uint64_t> cache_{0};
};

}  // namespace internal
}  // namespace vune::log

#endif  // VUNE_LOG_INTERNAL_THRESHOLD_H_
