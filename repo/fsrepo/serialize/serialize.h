// Reading and writing the repository's configuration file.
//
// The file is read as JSON (the first value of the file; see
// repo/config/config.h for the rules) and always written whole: the new
// content goes to a temporary file in the same directory, which is flushed to
// disk and then renamed over the old file, so a reader sees either the old or
// the new file, never a half-written one. The file may hold the node's
// private key, so it is created readable and writable by its owner only
// (0600, before the umask).
//
// These functions take no lock of their own; callers keep one process from
// writing the file twice at once. Nothing guards it against other processes
// beyond the repository lock file.
#ifndef VUNE_REPO_FSREPO_SERIALIZE_SERIALIZE_H_
#define VUNE_REPO_FSREPO_SERIALIZE_SERIALIZE_H_

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "repo/config/config.h"

namespace vune::serialize {

// A new record read from filename. Fails with
// "vune not initialized, please run 'vune init'" when the file does not
// exist, otherwise as ReadConfigFile.
Result<config::Config> Load(const std::string& filename);

// Decodes the first JSON value of filename into *cfg (fields the file does
// not set keep their values). A file that cannot be opened gives the system
// error unchanged ("open PATH: ..."); a read or decoding failure gives
// "Failure to decode config: %s". The file is closed on every way out.
Error ReadConfigFile(const std::string& filename, config::Config* cfg);
// As above, into a plain map: the file's members are added to *m.
Error ReadConfigFile(const std::string& filename, config::Map* m);

// Replaces filename with value as indented JSON (no final line feed).
// Missing directories on the way are made with permission 0775 (before the
// umask). On every failure filename is left as it was and the temporary file
// is removed; the error is the directory's or temporary file's system error,
// the encoding error, or the system error of the write, flush, close or
// rename that failed.
Error WriteConfigFile(const std::string& filename, const config::Map& value);

// Start-up: runs the initialisers of config and log, then obtains the logger
// "fsrepo". Idempotent; called before any other thread runs.
void Init();

}  // namespace vune::serialize

#endif  // VUNE_REPO_FSREPO_SERIALIZE_SERIALIZE_H_
