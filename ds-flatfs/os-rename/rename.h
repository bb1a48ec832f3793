// Rename: move a file over another in one step.
//
// The flat-file store writes every value to a temporary file and then moves
// that file over the value's file, so that a reader sees either the old or the
// new content in full. This package supplies that move.
#ifndef VUNE_DS_FLATFS_OS_RENAME_RENAME_H_
#define VUNE_DS_FLATFS_OS_RENAME_RENAME_H_

#include <string>

#include "base/error.h"

namespace vune::osrename {

// Moves src to dst in one step, replacing dst when it exists (POSIX rename:
// a reader of dst sees either the old file or the new one, never neither).
// Returns no error on success; otherwise the system's error (Error::Sys with
// op "rename" and the two paths, SysErrno() giving errno). A path holding a
// NUL byte is refused with EINVAL before the system is asked, since the system
// would end the path at that byte and move another file.
// Thread-safe: it keeps no state.
Error Rename(const std::string& src, const std::string& dst);

}  // namespace vune::osrename

#endif  // VUNE_DS_FLATFS_OS_RENAME_RENAME_H_
