// Shared by the flat-file store's benchmark programs (and the blockstore's):
// a store tree of 200,000 value files in 512 prefix directories, timing
// helpers and a runner for shell commands.
#ifndef VUNE_DS_FLATFS_BENCH_TREE_H_
#define VUNE_DS_FLATFS_BENCH_TREE_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace vune::flatfs::bench {

constexpr int kFiles = 200000;
constexpr int kPrefixDirs = 512;

// Base32 alphabet of the repository's block names.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The NAME of value file i: a 5-character prefix (one of kPrefixDirs) and
// 54 more characters, like a block name.
inline std::string Name(int i) {
  std::string s;
  int p = i % kPrefixDirs;
  s.push_back('C');
  s.push_back('I');
  s.push_back('Q');
  s.push_back(kAlphabet[p / 32]);
  s.push_back(kAlphabet[p % 32]);
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  for (int j = 0; j < 54; ++j) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    s.push_back(kAlphabet[(x >> 59) & 31]);
  }
  return s;
}

// Makes the tree under dir unless a finished one is there; values are
// 256..2303 bytes. Returns false on failure.
inline bool EnsureTree(const std::string& dir) {
  std::string marker = dir + ".complete";
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) return true;
  std::fprintf(stderr, "making %d files in %s ...\n", kFiles, dir.c_str());
  std::system(("rm -rf " + dir).c_str());
  if (::mkdir(dir.c_str(), 0777) != 0) return false;
  std::mt19937 rng(42);
  std::string buf(4096, 'x');
  for (auto& c : buf) c = static_cast<char>(rng());
  for (int i = 0; i < kFiles; ++i) {
    std::string name = Name(i);
    std::string pdir = dir + "/" + name.substr(0, 5);
    if (i < kPrefixDirs && ::mkdir(pdir.c_str(), 0777) != 0) return false;
    std::string file = pdir + "/" + name + ".data";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t len = 256 + rng() % 2048;
    bool ok = ::write(fd, buf.data(), len) == static_cast<ssize_t>(len);
    ::close(fd);
    if (!ok) return false;
  }
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Seconds fn takes.
inline double Time(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of runs timings of fn, after one untimed run that warms the
// caches.
inline double Median(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(Time(fn));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The median of runs timings of each of fns, after one untimed run of each
// that warms the caches. The rounds interleave the programs (one timing of
// each per round), so a change of the machine's load meets all of them
// alike.
inline std::vector<double> Medians(int runs, const std::vector<std::function<void()>>& fns) {
  for (const auto& fn : fns) fn();
  std::vector<std::vector<double>> t(fns.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t j = 0; j < fns.size(); ++j) t[j].push_back(Time(fns[j]));
  }
  std::vector<double> out;
  for (auto& v : t) {
    std::sort(v.begin(), v.end());
    out.push_back(v[v.size() / 2]);
  }
  return out;
}

// Seconds of processor time, user and system, that every thread of the
// process has used so far.
inline double CpuTime() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const struct timeval& tv) { return tv.tv_sec + tv.tv_usec * 1e-6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// What one run of a program cost: wall seconds and processor seconds.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

// The median wall and processor costs of runs runs of each of fns, after one
// untimed run of each, interleaved as Medians does. Each median is taken on
// its own.
inline std::vector<Cost> MedianCosts(int runs, const std::vector<std::function<void()>>& fns) {
  for (const auto& fn : fns) fn();
  std::vector<std::vector<double>> wall(fns.size()), cpu(fns.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t j = 0; j < fns.size(); ++j) {
      const double c0 = CpuTime();
      wall[j].push_back(Time(fns[j]));
      cpu[j].push_back(CpuTime() - c0);
    }
  }
  std::vector<Cost> out;
  for (size_t j = 0; j < fns.size(); ++j) {
    std::sort(wall[j].begin(), wall[j].end());
    std::sort(cpu[j].begin(), cpu[j].end());
    out.push_back(Cost{wall[j][runs / 2], cpu[j][runs / 2]});
  }
  return out;
}

// The reference the stores are measured against: each file opened, read
// with one read of up to 64 KiB and closed. Returns the bytes read; exits
// the program when a file cannot be read.
inline size_t BareReadAll(const std::vector<std::string>& paths) {
  static char buf[1 << 16];
  size_t total = 0;
  for (const auto& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) std::exit(1);
    total += static_cast<size_t>(n);
    ::close(fd);
  }
  return total;
}

// Runs "sh -c command" and waits for it; exits the program when it fails.
inline void Shell(const std::string& command) {
  std::string c = command;
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, c.data(), nullptr};
  pid_t pid;
  int status = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace vune::flatfs::bench

#endif  // VUNE_DS_FLATFS_BENCH_TREE_H_
