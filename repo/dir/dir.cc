/*
 * Tests a directory by really creating a file, which also catches a read-only mount that
 * permission bits would not show.
 */
#include "repo/dir/dir.h"

#include <fcntl.h>
#include <unistd.h>

#include "repo/config/config.h"

namespace vune::dir {

Error Writable(const std::string& path) {
  Error err = config::MkdirAll(path, 0777);
  if (err) return err;
  const std::string probe = config::JoinPath(path, kProbeFile);
  // Without O_EXCL, a leftover probe file does not fail the check.
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::New("'" + path + "' is not writeable");
  ::close(fd);
  ::unlink(probe.c_str());
  return Error();
}

}  // namespace vune::dir
