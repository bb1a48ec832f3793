// vune-fixture: writes a repository of a ready-made shape.
//
//   vune-fixture sample <dir>          the run script's sample repository
//   vune-fixture bench <dir> <blocks>  the benchmark repository
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tool/fixture.h"

int main(int argc, char** argv) {
  vune::tool::FixtureInit();
  const std::string cmd = argc > 1 ? argv[1] : "";
  vune::Error err;
  if (cmd == "sample" && argc == 3) {
    err = vune::tool::WriteSample(argv[2]);
  } else if (cmd == "bench" && argc == 4) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || n == 0) {
      std::fprintf(stderr, "vune-fixture: bad block count %s\n", argv[3]);
      return 2;
    }
    err = vune::tool::WriteBenchRepo(argv[2], n);
  } else {
    std::fprintf(stderr, "usage: vune-fixture sample <dir> | bench <dir> <blocks>\n");
    return 2;
  }
  if (err) {
    std::fprintf(stderr, "vune-fixture: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
