#include "repo/dir/dir.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/path.h"

namespace vune::dir {

Error Writable(const std::string& path) {
  Error err = MkdirAll(path, 0777);
  if (err) return err;
  const std::string probe = JoinPath(path, kProbeFile);
  UniqueFd fd(::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return Error::New("'" + path + "' is not writeable");
  fd.reset();
  ::unlink(probe.c_str());
  return Error();
}

}  // namespace vune::dir
