#include "repo/path/path.h"

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "log/log.h"

namespace vune::path {

namespace {

// The package's logger; made at start-up, nothing logs through it.
[[maybe_unused]] const log::EventLogger* logger = nullptr;

}  // namespace

VUNE_DEFINE_ERROR(ErrBadPath, "invalid vune ref path")
VUNE_DEFINE_ERROR(ErrNoComponents, "path must contain at least one component")

void Init() {
  static InitOnce once;
  once.Run([] {
    log::Init();
    ErrBadPath();
    logger = &log::Logger("path");
    ErrNoComponents();
  });
}

}  // namespace vune::path
