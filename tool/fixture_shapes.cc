// The two ready-made repository shapes: the run script's sample and the
// benchmark's node-like repository.
#include <cinttypes>
#include <cstdio>

#include "tool/fixture.h"

namespace vune::tool {

namespace {

// A deterministic stream of pseudo-random numbers (splitmix64), so that a
// shape is the same on every run.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // The state moves by a fixed step and the output is mixed from a copy of it; both rely on
  // unsigned wrap-around. Every draw shifts what later draws return, so adding or reordering calls
  // changes the content made after them.
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  uint64_t Between(uint64_t lo, uint64_t hi) { return lo + Next() % (hi - lo + 1); }
  // Takes one number per eight bytes, lowest byte first, and drops what is left of the last one: n
  // = 10 uses two draws, the second for two bytes only.
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = Next();
      for (size_t j = i; j < n && j < i + 8; ++j, v >>= 8) s[j] = static_cast<char>(v);
    }
    return s;
  }

 private:
  uint64_t s_;
};

// The do-while makes the expansion a single statement, so it can stand as the body of an unbraced
// loop, as in WriteBenchRepo.
#define RETURN_IF_ERROR(expr)          \
  do {                                 \
    if (Error e_ = (expr)) return e_;  \
  } while (0)

// Expands to several statements that declare var and var_result in the enclosing scope, so it
// needs a braced block and a name not yet used there. The value is moved out of the result.
#define ASSIGN_OR_RETURN(var, expr)            \
  auto var##_result = (expr);                  \
  if (!var##_result.ok()) return var##_result.error(); \
  auto var = std::move(*var##_result)

}  // namespace

Error WriteSample(const std::string& root) {
  ASSIGN_OR_RETURN(w, FixtureWriter::Create(root));
  Rng rng(1);

  ASSIGN_OR_RETURN(readme, w->AddFile("A sample repository written by vune-fixture.\n"));
  std::string guide_text;
  for (int i = 1; i <= 40; ++i) guide_text += "Step " + std::to_string(i) + ": read the next line.\n";
  // The text is 9 lines of 28 bytes and 31 of 29, 1151 in all, so 256-byte chunks give five
  // leaves, the last of 127 bytes, under a file node.
  ASSIGN_OR_RETURN(guide, w->AddFile(guide_text, 256));
  ASSIGN_OR_RETURN(logo, w->AddFile(rng.Bytes(1000), 300));
  ASSIGN_OR_RETURN(banner, w->AddFile(rng.Bytes(200)));
  ASSIGN_OR_RETURN(images, w->AddDirectory({{"logo.png", logo}, {"Banner.png", banner}}));
  ASSIGN_OR_RETURN(changes, w->AddFile("0.1: first release\n"));
  ASSIGN_OR_RETURN(faq, w->AddFile("Q: Is this real data?\nA: No.\n"));
  ASSIGN_OR_RETURN(install, w->AddFile("bash scripts/run.sh\n"));
  ASSIGN_OR_RETURN(notes, w->AddFile("notes\n"));
  ASSIGN_OR_RETURN(docs, w->AddDirectory({{"guide.txt", guide},
                                          {"README.md", readme},
                                          {"images", images},
                                          {"changes.md", changes},
                                          {"faq.md", faq},
                                          {"install.md", install},
                                          {"zz-notes.txt", notes}}));

  ASSIGN_OR_RETURN(a, w->AddFile("alpha\n"));
  ASSIGN_OR_RETURN(b, w->AddFile("beta\n"));
  ASSIGN_OR_RETURN(c, w->AddFile("gamma\n"));
  // The third name mixes a two-byte UTF-8 letter, quotes and a tab. The hex escape ends at the v,
  // which is no hex digit.
  ASSIGN_OR_RETURN(projects, w->AddDirectory({{"alpha.txt", a},
                                              {"two words.txt", b},
                                              {"na\xc3\xafve \"quoted\"\tname", c}}));
  ASSIGN_OR_RETURN(empty_dir, w->AddDirectory({}));

  ASSIGN_OR_RETURN(photo, w->AddFile(rng.Bytes(3000), 1024));
  ASSIGN_OR_RETURN(draft, w->AddFile("an old draft, once pinned\n"));
  ASSIGN_OR_RETURN(scratch, w->AddFile("scratch file, never pinned\n"));
  (void)scratch;
  (void)empty_dir;

  // A node stored under a version-1 identifier, and a block that is not a
  // DAG node at all.
  auto v1_node = std::make_shared<merkledag::Node>();
  // 36 is the byte length of the text, newline included; change both together.
  v1_node->SetData(UnixfsData(unixfs::pb::Data_File, "stored under a version-1 identifier\n", 36));
  RETURN_IF_ERROR(w->AddV1Block(v1_node->RawData()).error());
  RETURN_IF_ERROR(w->AddRawBlock("\xff\xfe not a DAG node").error());

  // Pin state 1, then state 2 without the draft: the draft becomes a lost pin.
  RETURN_IF_ERROR(w->Pin(docs, true));
  RETURN_IF_ERROR(w->Pin(projects, true));
  RETURN_IF_ERROR(w->Pin(draft, true));
  RETURN_IF_ERROR(w->Pin(photo, false));
  RETURN_IF_ERROR(w->Flush());
  // Unpinned only after the first Flush, so that the stored state 1 still names the draft.
  RETURN_IF_ERROR(w->Unpin(draft->Cid(), true));
  RETURN_IF_ERROR(w->Flush());
  return w->Close();
}

Error WriteBenchRepo(const std::string& root, uint64_t target) {
  FixtureOptions opt;
  opt.no_sync = true;
  opt.batch = true;
  ASSIGN_OR_RETURN(w, FixtureWriter::Create(root, opt));
  Rng rng(42);
  uint64_t blocks = 0;
  uint64_t next_report = 100000;
  constexpr size_t kChunk = 1024;
  constexpr int kFilesPerDir = 10;
  std::vector<merkledag::NodePtr> dirs;
  std::vector<merkledag::NodePtr> some_files;
  // The target is checked before each file, so the count can pass it by up to 49: one file of 48
  // chunks adds 49 blocks and its directory one more.
  while (blocks < target) {
    std::vector<NamedNode> entries;
    for (int f = 0; f < kFilesPerDir && blocks < target; ++f) {
      // Mostly multi-chunk files (1 to 48 chunks, the last one partial).
      const uint64_t chunks = rng.Between(1, 48);
      // With chunks = 3 the size lies in 2049..3072, which always splits into exactly three
      // chunks.
      const size_t size = (chunks - 1) * kChunk + rng.Between(1, kChunk);
      ASSIGN_OR_RETURN(file, w->AddFile(rng.Bytes(size), kChunk));
      blocks += chunks == 1 ? 1 : chunks + 1;
      char name[32];
      std::snprintf(name, sizeof name, "file-%04d.dat", f);
      entries.emplace_back(name, file);
      if (rng.Between(0, 199) == 0) some_files.push_back(file);
    }
    ASSIGN_OR_RETURN(dir, w->AddDirectory(entries));
    ++blocks;
    dirs.push_back(dir);
    // One step suffices, since a directory adds at most 10 * 49 + 1 = 491 blocks.
    if (blocks >= next_report) {
      std::fprintf(stderr, "vune-fixture: %" PRIu64 " blocks\n", blocks);
      next_report += 100000;
    }
  }
  RETURN_IF_ERROR(w->Commit());
  // Nine of ten directories pinned recursively, some files directly.
  std::vector<merkledag::NodePtr> pinned;
  for (size_t i = 0; i < dirs.size(); ++i) {
    // Skips indices 9, 19 and so on: of 25 directories 23 are pinned, and with fewer than ten none
    // is left out.
    if (i % 10 == 9) continue;
    RETURN_IF_ERROR(w->Pin(dirs[i], true));
    pinned.push_back(dirs[i]);
  }
  for (const merkledag::NodePtr& f : some_files) RETURN_IF_ERROR(w->Pin(f, false));
  RETURN_IF_ERROR(w->Flush());
  // The earlier state: one pinned directory in fifty is unpinned afterwards.
  for (size_t i = 0; i < pinned.size(); i += 50) RETURN_IF_ERROR(w->Unpin(pinned[i]->Cid(), true));
  RETURN_IF_ERROR(w->Flush());
  std::fprintf(stderr, "vune-fixture: %" PRIu64 " blocks in %zu directories, %zu recursive pins\n",
               blocks, dirs.size(), pinned.size());
  return w->Close();
}

}  // namespace vune::tool
