// Both commands on damaged copies of one repository: whatever the damage, a
// run ends by itself, by exit with status 0 or 1, a failing run's last line
// is its one error line, and no run changes a block file.
//
// The repository is made once; each round copies it and damages the copy in
// one way from a table, with choices drawn from a generator seeded by the
// round's number, so a failing round is repeated exactly by its number.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "blocks/ds-help/dshelp.h"
#include "cid/cid.h"
#include "fixture/fixture.h"
#include "merkledag/node.h"
#include "multihash/multihash.h"
#include "pin/internal/pb/header.h"
#include "protowire/protowire.h"
#include "tests/e2e_repo.h"
#include "tests/e2e_util.h"
#include "vune-util/util.h"

namespace vune::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSeed = 0x64616d616765;  // rounds use kSeed + round
constexpr int kRoundsPerCase = 6;           // passes: each kind of a case comes once at least
// Far beyond any run on this small repository, even under a sanitizer: a run
// still going then is taken to hang.
constexpr std::chrono::seconds kTimeLimit{60};

using Rng = std::mt19937_64;

size_t Pick(Rng& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

std::string RandomBytes(Rng& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Every entry under dir (not following symbolic links): its kind and, for a
// regular file its contents, for a link its target.
std::map<std::string, std::string> TreeState(const fs::path& dir) {
  std::map<std::string, std::string> state;
  for (const auto& e :
       fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    const fs::file_status st = e.symlink_status();
    std::string& v = state[rel];
    v = std::to_string(static_cast<int>(st.type())) + " " +
        std::to_string(static_cast<unsigned>(st.permissions())) + " ";
    if (st.type() == fs::file_type::regular) v += ReadFile(e.path()).value_or("<unreadable>");
    if (st.type() == fs::file_type::symlink) v += fs::read_symlink(e.path()).string();
  }
  return state;
}

// Objects of the repository that the damage aims at.
struct Targets {
  cid::Cid pin_root, direct_set, bucket, recursive_set, old_pin_root;
  cid::Cid dir, sub_dir, big_file, big_leaf, small_file;
  cid::Cid lost;  // pinned directly in the earlier pin state only
  // Pairs of (child, parent) in the graph.
  std::vector<std::pair<cid::Cid, cid::Cid>> edges;
  std::vector<cid::Cid> all() const {
    return {pin_root, direct_set, bucket,   recursive_set, old_pin_root,
            dir,      sub_dir,    big_file, big_leaf,      small_file};
  }
};

class DamagedRepo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture::Init();
    dir_ = new TempDir();
    ASSERT_NO_FATAL_FAILURE(MakeRepo());
    // A copy of the tool that an unprivileged user may run.
    fs::copy_file(ToolPath(), tool_path());
    fs::permissions(tool_path(), fs::perms(0755));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path base() { return dir_->path() / "base"; }
  static fs::path tool_path() { return dir_->path() / "vune-inspect"; }

  // Files, a directory tree, a file of several chunks, two flushed pin
  // states, and a current pin root whose direct set spreads over buckets
  // (made by hand: the pinner buckets only sets of thousands).
  static void MakeRepo() {
    fixture::FixtureOptions options;
    options.no_sync = true;
    Result<std::unique_ptr<fixture::FixtureWriter>> made =
        fixture::FixtureWriter::Create(base().string(), options);
    ASSERT_TRUE(made.ok()) << made.error().message();
    fixture::FixtureWriter& w = **made;
    auto file = [&](const std::string& text, size_t chunk = 262144) {
      Result<merkledag::NodePtr> n = w.AddFile(text, chunk);
      EXPECT_TRUE(n.ok());
      return *n;
    };
    auto small = file("small file\n"), other = file("other file\n"), lost = file("pinned once\n");
    auto big = file("a file of several chunks, sixteen bytes each\n", 16);
    Result<merkledag::NodePtr> sub = w.AddDirectory({{"other", other}});
    ASSERT_TRUE(sub.ok());
    Result<merkledag::NodePtr> dir =
        w.AddDirectory({{"big", big}, {"small", small}, {"sub", *sub}});
    ASSERT_TRUE(dir.ok());
    ASSERT_FALSE(w.Pin(*dir, true));
    ASSERT_FALSE(w.Pin(lost, false));
    ASSERT_FALSE(w.Flush());
    Result<cid::Cid> old_root = w.PinRoot();
    ASSERT_TRUE(old_root.ok());
    ASSERT_FALSE(w.Unpin(lost->Cid(), false));
    ASSERT_FALSE(w.Flush());
    Result<cid::Cid> flushed = w.PinRoot();
    ASSERT_TRUE(flushed.ok());
    Result<merkledag::NodePtr> flushed_root = w.dag()->Get(chan::Background(), *flushed);
    ASSERT_TRUE(flushed_root.ok());
    Result<merkledag::Link> rec = (*flushed_root)->GetNodeLink("recursive");
    ASSERT_TRUE(rec.ok());

    // Direct set: two buckets of items, then one item of its own.
    auto d1 = file("direct in bucket 0\n"), d2 = file("direct in bucket 1\n"),
         d3 = file("direct at top\n");
    Result<merkledag::NodePtr> b0 = w.AddNode(PinSetHeader(1, 0), {{"", d1}});
    Result<merkledag::NodePtr> b1 = w.AddNode(PinSetHeader(1, 0), {{"", d2}});
    ASSERT_TRUE(b0.ok() && b1.ok());
    Result<merkledag::NodePtr> set = w.AddNodeWithLinks(
        PinSetHeader(1, 2),
        {LinkTo((*b0)->Multihash()), LinkTo((*b1)->Multihash()), LinkTo(d3->Multihash())});
    ASSERT_TRUE(set.ok());
    Result<merkledag::NodePtr> root = w.AddNodeWithLinks(
        "", {LinkTo((*set)->Multihash(), "direct"), LinkTo(rec->Hash, "recursive")});
    ASSERT_TRUE(root.ok());
    ASSERT_FALSE(w.Close());
    made->reset();
    ASSERT_NO_FATAL_FAILURE(PutPinValue(base(), (*root)->Cid().Bytes()));

    Targets& t = targets_;
    t.pin_root = (*root)->Cid();
    t.direct_set = (*set)->Cid();
    t.bucket = (*b0)->Cid();
    t.recursive_set = cid::NewV0(rec->Hash);
    t.old_pin_root = *old_root;
    t.dir = (*dir)->Cid();
    t.sub_dir = (*sub)->Cid();
    t.big_file = big->Cid();
    ASSERT_GE(big->Links.size(), 2u);
    t.big_leaf = cid::NewV0(big->Links[1].Hash);
    t.small_file = small->Cid();
    t.lost = lost->Cid();
    t.edges = {{t.bucket, t.direct_set}, {t.direct_set, t.pin_root}, {t.recursive_set, t.pin_root},
               {t.big_leaf, t.big_file}, {t.big_file, t.dir},        {t.sub_dir, t.dir}};
    for (const cid::Cid& c : t.all()) ASSERT_TRUE(fs::exists(BlockFile(base(), c))) << c.String();
  }

  // Writes the value under "/local/pins" (deletes it for nullopt) through
  // LevelDB itself, as a damaged store could hold it.
  static void PutPinValue(const fs::path& repo, std::optional<std::string> value) {
    leveldb::DB* raw = nullptr;
    leveldb::Options options;
    leveldb::Status s = leveldb::DB::Open(options, (repo / "datastore").string(), &raw);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    s = value ? db->Put(leveldb::WriteOptions(), "/local/pins", *value)
              : db->Delete(leveldb::WriteOptions(), "/local/pins");
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  static std::vector<fs::path> AllBlockFiles(const fs::path& repo) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(repo / "blocks")) {
      if (e.is_regular_file() && e.path().extension() == ".data") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  static std::vector<fs::path> ShardDirs(const fs::path& repo) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(repo / "blocks")) {
      if (e.is_directory()) dirs.push_back(e.path());
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  }

  static TempDir* dir_;
  static Targets targets_;
};

TempDir* DamagedRepo::dir_ = nullptr;
Targets DamagedRepo::targets_;

// What a round did to its copy, for the failure messages.
struct Damage {
  std::string what;
  bool as_nobody = false;  // run as an unprivileged user (unreadable parts)
};

// One way of damaging a block file's contents.
std::string DamageBytes(Rng& rng, const fs::path& file, int kind) {
  const std::string bytes = ReadFile(file).value_or("");
  switch (kind % 4) {
    case 0:
      fs::resize_file(file, 0);
      return "truncated to 0";
    case 1:
      fs::resize_file(file, bytes.size() / 2);
      return "truncated to half";
    case 2: {
      std::string b = bytes.empty() ? std::string(1, '\0') : bytes;
      const size_t flips = 1 + Pick(rng, 8);
      for (size_t i = 0; i < flips; ++i)
        b[Pick(rng, b.size())] ^= static_cast<char>(1 + Pick(rng, 255));
      test::WriteFile(file, b);
      return "flipped " + std::to_string(flips) + " bytes";
    }
    default: {
      const size_t n = Pick(rng, 300);
      test::WriteFile(file, RandomBytes(rng, n));
      return "replaced by " + std::to_string(n) + " random bytes";
    }
  }
}

// Data a replacement node may hold: what makes it a pin-set node, a
// directory, a file, or nothing known.
std::string SomeNodeData(Rng& rng, size_t links) {
  switch (Pick(rng, 5)) {
    case 0:
      return PinSetHeader(1, static_cast<uint32_t>(links));  // every link a bucket
    case 1:
      return PinSetHeader(1, 0);  // every link an item
    case 2:
      return fixture::UnixfsData(unixfs::pb::Data_Directory, "");
    case 3:
      return fixture::UnixfsData(unixfs::pb::Data_File, "x", 1, {1});
    default:
      return "";
  }
}

// Hashes of blocks that are not stored: SHA2-256 of text nobody wrote, a
// SHA-1, and an identity multihash.
multihash::Multihash AbsentHash(Rng& rng) {
  switch (Pick(rng, 3)) {
    case 0:
      return util::Hash("absent " + std::to_string(rng()));
    case 1:
      return *multihash::Sum("absent", multihash::SHA1, 20);
    default:
      return *multihash::Cast(std::string("\x00\x03", 2) + "abc");
  }
}

TEST_F(DamagedRepo, UndamagedCopyIsReadWhole) {
  // The hand-made bucketed direct set loads: its items count as pinned, and
  // only the item of the earlier state is reported.
  const fs::path repo = dir_->path() / "undamaged";
  fs::copy(base(), repo, fs::copy_options::recursive);
  const ToolCommand tool{tool_path().string(), {"vune-inspect"}};
  RunResult r = RunTool(tool, repo, {"lost-pins"}, kTimeLimit);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, targets_.lost.String() + "\n");
  r = RunTool(tool, repo, {"content-stat"}, kTimeLimit);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Report report;
  EXPECT_EQ(ParseReport(r.out, &report), "") << r.out;
  EXPECT_TRUE(report.selection.empty() && report.classification.empty()) << r.out;
  fs::remove_all(repo);
}

TEST_F(DamagedRepo, RunsEndWithAReportOrOneErrorLine) {
  const Targets& t = targets_;
  using Case = std::function<Damage(Rng&, const fs::path&, int pass)>;
  const std::vector<std::pair<std::string, Case>> cases = {
      {"block bytes",
       [](Rng& rng, const fs::path& repo, int pass) {
         const std::vector<fs::path> files = AllBlockFiles(repo);
         const fs::path f = files[Pick(rng, files.size())];
         return Damage{f.filename().string() + " " + DamageBytes(rng, f, pass)};
       }},
      {"pin root bytes",
       [&](Rng& rng, const fs::path& repo, int pass) {
         return Damage{DamageBytes(rng, BlockFile(repo, t.pin_root), pass)};
       }},
      {"bucket bytes",
       [&](Rng& rng, const fs::path& repo, int pass) {
         const cid::Cid& c = pass % 2 ? t.bucket : t.direct_set;
         return Damage{c.String() + " " + DamageBytes(rng, BlockFile(repo, c), pass / 2)};
       }},
      {"node linking to itself",
       [&](Rng& rng, const fs::path& repo, int /*pass*/) {
         const std::vector<cid::Cid> all = t.all();
         const cid::Cid c = all[Pick(rng, all.size())];
         const size_t n = 1 + Pick(rng, 3);
         merkledag::LinkList links;
         for (size_t i = 0; i < n; ++i)
           links.push_back(LinkTo(c.hash(), i == 0 ? "direct" : "recursive"));
         test::WriteFile(BlockFile(repo, c), NodeBytes(SomeNodeData(rng, n), links));
         return Damage{c.String() + " links to itself " + std::to_string(n) + " times"};
       }},
      {"node linking to its parent",
       [&](Rng& rng, const fs::path& repo, int /*pass*/) {
         const auto& [child, parent] = t.edges[Pick(rng, t.edges.size())];
         // The child keeps its data and link names; one or more of its links
         // (or a new one) lead back to its parent.
         const fs::path f = BlockFile(repo, child);
         Result<merkledag::NodePtr> old = merkledag::DecodeProtobuf(ReadFile(f).value_or(""));
         std::string data = old.ok() ? (*old)->Data() : "";
         merkledag::LinkList links = old.ok() ? (*old)->Links : merkledag::LinkList{};
         if (links.empty() || Pick(rng, 3) == 0) links.insert(links.begin(), LinkTo(parent.hash()));
         for (auto& l : links) {
           if (Pick(rng, 2) == 0) l = LinkTo(parent.hash(), l.Name);
         }
         links[0] = LinkTo(parent.hash(), links[0].Name);
         test::WriteFile(f, NodeBytes(std::move(data), std::move(links)));
         return Damage{child.String() + " links back to " + parent.String()};
       }},
      {"node linking to absent blocks",
       [&](Rng& rng, const fs::path& repo, int /*pass*/) {
         const std::vector<cid::Cid> all = t.all();
         const cid::Cid c = all[Pick(rng, all.size())];
         const fs::path f = BlockFile(repo, c);
         Result<merkledag::NodePtr> old = merkledag::DecodeProtobuf(ReadFile(f).value_or(""));
         std::string data = old.ok() ? (*old)->Data() : "";
         merkledag::LinkList links = old.ok() ? (*old)->Links : merkledag::LinkList{};
         if (links.empty()) links.push_back(LinkTo(AbsentHash(rng)));
         for (auto& l : links) l = LinkTo(AbsentHash(rng), l.Name);
         test::WriteFile(f, NodeBytes(std::move(data), std::move(links)));
         return Damage{c.String() + " links to absent blocks"};
       }},
      {"stray entry",
       [&](Rng& rng, const fs::path& repo, int pass) {
         const std::vector<fs::path> shards = ShardDirs(repo);
         const fs::path shard = shards[Pick(rng, shards.size())];
         const std::string key = BlockFile(repo, t.small_file).filename().string();
         switch (pass % 6) {
           case 0:
             test::WriteFile(repo / "blocks" / "STRAY.data", "stray");
             return Damage{"undecodable file at the top"};
           case 1:
             test::WriteFile(shard / ".hidden.data", "hidden");
             test::WriteFile(shard / "notes.txt", "stray");
             return Damage{"hidden file, file without the block suffix"};
           case 2: {
             // Named like a block that is not stored; a block file inside.
             const std::string absent =
                 dshelp::NewKeyFromBinary(cid::NewV0(util::Hash("stray")).Bytes())
                     .String()
                     .substr(1) +
                 ".data";
             fs::create_directories(shard / absent / "deeper");
             fs::copy_file(BlockFile(repo, t.dir), shard / absent / "deeper" / key);
             return Damage{"directory named like a block"};
           }
           case 3:
             fs::create_symlink(BlockFile(repo, t.dir), shard / "AFKREIA.data");
             fs::create_symlink("nowhere.data", shard / "CIQNOWHERE.data");
             return Damage{"symbolic links to a block and to nothing"};
           case 4:
             fs::create_directory_symlink("..", shard / "loop");
             return Damage{"symbolic link to the parent directory"};
           default:
             ::mkfifo((shard / "CIQFIFO.data").c_str(), 0644);
             return Damage{"named pipe named like a block"};
         }
       }},
      {"block replaced by another kind of entry",
       [&](Rng& rng, const fs::path& repo, int pass) {
         // Blocks fetched by their links: in the first passes by the pin
         // state's loading (the pin root, a pin set, its bucket), then by
         // the commands (a directory's entry, a file's chunk).
         const cid::Cid targets[] = {t.pin_root, t.direct_set, t.bucket, t.sub_dir, t.big_leaf};
         const cid::Cid& c = targets[pass < 4 ? Pick(rng, 3) : 3 + Pick(rng, 2)];
         const fs::path f = BlockFile(repo, c);
         fs::remove(f);
         switch (pass % 4) {
           case 0:
             fs::create_directory(f);
             return Damage{c.String() + " is a directory"};
           case 1:
             fs::create_symlink(BlockFile(repo, t.small_file), f);
             return Damage{c.String() + " is a symbolic link to another block"};
           case 2:
             fs::create_symlink("nowhere", f);
             return Damage{c.String() + " is a dangling symbolic link"};
           default:
             ::mkfifo(f.c_str(), 0644);
             return Damage{c.String() + " is a named pipe"};
         }
       }},
      {"pin value",
       [&](Rng& rng, const fs::path& repo, int pass) {
         std::optional<std::string> v;
         std::string what;
         switch (pass % 6) {
           case 0:
             v = RandomBytes(rng, 1 + Pick(rng, 40)), what = "random bytes";
             break;
           case 1:
             v = "", what = "empty";
             break;
           case 2:
             v = t.pin_root.Bytes().substr(0, 20), what = "truncated identifier";
             break;
           case 3:
             v = cid::NewV0(AbsentHash(rng)).Bytes(), what = "identifier of an absent block";
             break;
           case 4:
             v = t.big_file.Bytes(), what = "identifier of a file";
             break;
           default:
             what = "deleted";
         }
         PutPinValue(repo, v);
         return Damage{what};
       }},
      {"unreadable directory",
       [&](Rng& rng, const fs::path& repo, int pass) {
         const std::vector<fs::path> shards = ShardDirs(repo);
         const fs::path shard = shards[Pick(rng, shards.size())];
         // No access at all, no listing, or a listing without access to
         // the entries.
         const fs::perms modes[] = {fs::perms::none, fs::perms::owner_write | fs::perms::owner_exec,
                                    fs::perms::owner_read};
         const fs::perms mode = modes[pass % 3];
         fs::permissions(shard, mode);
         return Damage{
             shard.filename().string() + " of mode " + std::to_string(static_cast<unsigned>(mode)),
             /*as_nobody=*/true};
       }},
  };

  for (int round = 0; round < static_cast<int>(cases.size()) * kRoundsPerCase; ++round) {
    const auto& [name, damage] = cases[round % cases.size()];
    Rng rng(kSeed + round);
    const fs::path repo = dir_->path() / ("round-" + std::to_string(round));
    fs::copy(base(), repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const int pass = round / static_cast<int>(cases.size());
    const Damage d = damage(rng, repo, pass);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + name + ": " + d.what);

    ToolCommand cmd{tool_path().string(), {"vune-inspect"}};
    if (d.as_nobody && ::geteuid() == 0) {
      // Root reads every directory: run as an unprivileged owner of the copy.
      ASSERT_EQ(GiveToNobody(repo, tool_path(), &cmd), "");
    }

    for (const std::string command : {"lost-pins", "content-stat"}) {
      SCOPED_TRACE(command);
      const auto blocks_before = TreeState(repo / "blocks");
      const RunResult r = RunTool(cmd, repo, {command}, kTimeLimit);
      ASSERT_FALSE(r.timed_out) << "the run hangs";
      EXPECT_EQ(r.signal, 0) << "ended by a signal\n" << r.err;
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
      for (const char* bad :
           {"panic", "Sanitizer", "runtime error", "terminate called", "Assertion"}) {
        EXPECT_EQ(r.err.find(bad), std::string::npos) << r.err;
      }
      EXPECT_EQ(TreeState(repo / "blocks"), blocks_before) << "the run changed the blocks";
      const std::vector<std::string> lines = Lines(r.out);
      if (r.status == 0 && command == std::string("lost-pins")) {
        for (const std::string& line : lines) EXPECT_TRUE(cid::Decode(line).ok()) << line;
      } else if (r.status == 0) {
        Report report;
        EXPECT_EQ(ParseReport(r.out, &report), "") << r.out;
      } else if (r.status == 1) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(r.out.back(), '\n') << r.out;
        const std::string& last = lines.back();
        EXPECT_FALSE(last.empty()) << r.out;
        // Not a part of a report: a progress line, the header or a row.
        EXPECT_EQ(last.find(" UTC: "), std::string::npos) << r.out;
        EXPECT_NE(last.substr(0, 4), "Hash") << r.out;
        EXPECT_EQ(last.find('\t'), std::string::npos) << r.out;
      }
    }
    std::error_code ec;
    for (const auto& s : ShardDirs(repo)) fs::permissions(s, fs::perms::owner_all, ec);
    fs::remove_all(repo, ec);
  }
}

}  // namespace
}  // namespace vune::e2e
