// The bytes a directory tree takes on disk, as GetStorageUsage reports them.
// Only fsrepo and its tests use this header.
#ifndef VUNE_REPO_FSREPO_DISK_USAGE_H_
#define VUNE_REPO_FSREPO_DISK_USAGE_H_

#include <cstdint>
#include <string>

#include "log/log.h"

namespace vune::fsrepo {

// The bytes taken by the tree at root: the sizes the file system reports
// for every entry, directories included, found by a walk in lexical order
// that does not follow links and starts with root itself, summed with
// unsigned 64-bit arithmetic. An entry whose status cannot be read, or a
// directory that cannot be listed, is logged at debug level on logger (the
// system error: "lstat PATH: ...", "open PATH: ...", "readdir PATH: ...")
// and adds nothing more; the walk goes on. So an unreadable root gives 0.
// Touches only the file system and the logger; may run on any thread.
uint64_t DiskUsage(const std::string& root, const log::EventLogger& logger);

}  // namespace vune::fsrepo

#endif  // VUNE_REPO_FSREPO_DISK_USAGE_H_
