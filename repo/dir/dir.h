// The writability probe of a directory.
#ifndef VUNE_REPO_DIR_DIR_H_
#define VUNE_REPO_DIR_DIR_H_

#include <string>

#include "base/error.h"

namespace vune::dir {

// Name of the probe file made and removed again by Writable.
inline constexpr const char kProbeFile[] = "._check_writeable";

// Checks that files can be created in directory path: makes it and any
// missing parents (permission 0777 before the umask; that error is returned
// unchanged), then creates or truncates the probe file path/._check_writeable
// (0666), closes and removes it (a failed removal is ignored). A probe that
// cannot be created fails with "'PATH' is not writeable" (without the
// system's reason). Safe to call from any thread; two concurrent calls on
// one directory share the probe file.
Error Writable(const std::string& path);

}  // namespace vune::dir

#endif  // VUNE_REPO_DIR_DIR_H_
