// vune-floor: the floor the commands are measured against. Lists a directory
// tree (in the order the system lists it) and reads every regular file once,
// whole, into one reused buffer; prints the number of files and bytes.
//
//   vune-floor <dir>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace {

uint64_t files = 0, bytes = 0;
std::vector<char> buf(1 << 20);

void Walk(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    std::perror(dir.c_str());
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") entries.emplace_back(std::move(name), e->d_type);
  }
  closedir(d);
  for (const auto& [name, type] : entries) {
    const std::string path = dir + "/" + name;
    bool is_dir = type == DT_DIR, is_reg = type == DT_REG;
    if (type == DT_UNKNOWN) {  // the file system does not say: ask
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
      is_reg = S_ISREG(st.st_mode);
    }
    if (is_dir) {
      Walk(path);
      continue;
    }
    if (!is_reg) continue;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes += static_cast<uint64_t>(n);
    }
    close(fd);
    ++files;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vune-floor <dir>\n");
    return 2;
  }
  Walk(argv[1]);
  std::printf("%" PRIu64 " files, %" PRIu64 " bytes\n", files, bytes);
  return 0;
}
