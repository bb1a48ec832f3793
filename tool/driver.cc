#include "tool/driver.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/file.h"
#include "blocks/blockstore/blockstore.h"
#include "blockservice/blockservice.h"
#include "cid/cid.h"
#include "log/log.h"
#include "merkledag/merkledag.h"
#include "pin/pin.h"
#include "repo/fsrepo/fsrepo.h"
#include "repo/repo.h"
#include "tool/contentstat.h"
#include "tool/lostpins.h"
#include "unixfs/unixfs.h"
#include "vune-util/util.h"

namespace vune::tool {

namespace {

constexpr std::string_view kLostPins = "lost-pins";
constexpr std::string_view kContentStat = "content-stat";

[[noreturn]] void Usage(int argc, char** argv) {
  // The invocation name exactly as received; an empty argument list (possible
  // through exec) prints an empty name.
  std::string_view name = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  std::string line = "usage: ";
  line += name;
  line += " [ lost-pins | content-stat ]\n";
  Print(line);
  Exit(0);
}

}  // namespace

void InitAll() {
  // The order of the tool's imports: logging first (every later package takes
  // a named logger, and an invalid VUNE_LOGGING prints its line before
  // anything else), then the object-graph packages, the repository and the
  // identifier packages; each Init runs its own imports first, once.
  log::Init();
  blockstore::Init();
  blockservice::Init();
  merkledag::Init();
  pin::Init();
  fsrepo::Init();
  unixfs::Init();
  cid::Init();
  util::Init();
}

// A broken standard output leaves nothing sensible to do: its error is
// dropped.
void Print(std::string_view text) { (void)WriteAll(STDOUT_FILENO, text, ""); }

void Fatal(const Error& err) { Fatal(std::string_view(err.message())); }

void Fatal(std::string_view text) {
  std::string line(text);
  line += '\n';
  Print(line);
  Exit(1);
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void Run(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) Usage(argc, argv);
  std::string_view word = argv[1];
  if (word != kLostPins && word != kContentStat) Usage(argc, argv);

  // Everything built here lives until the process ends; nothing is closed.
  Result<std::string> path = fsrepo::BestKnownPath();
  if (!path.ok()) Fatal(path.error());
  Result<std::shared_ptr<repo::Repo>> opened = fsrepo::Open(*path);
  if (!opened.ok()) {
    Print("Have you turned your daemon off?\n");
    Fatal(opened.error());
  }
  std::shared_ptr<repo::Repo> r = *opened;
  blockstore::BlockstorePtr bs = blockstore::NewBlockstore(r->Datastore());
  blockservice::BlockServicePtr bserv = blockservice::New(bs, nullptr);
  auto dag = std::make_shared<merkledag::dagService>(bserv);
  Result<pin::PinnerPtr> pinner = pin::LoadPinner(r->Datastore(), dag, dag);
  if (!pinner.ok()) Fatal(pinner.error());

  if (word == kLostPins) {
    Result<std::vector<cid::Cid>> lost = FindMaybeLostPins(*bs, dag, **pinner);
    if (!lost.ok()) Fatal(lost.error());
    std::string line;
    for (const cid::Cid& c : *lost) {
      line.assign(c.String());
      line.push_back('\n');
      Print(line);
    }
  } else {
    PrintObjectInfos(*bs, dag, **pinner);
  }
  Exit(0);
}

}  // namespace vune::tool
