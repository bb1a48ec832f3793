// Both commands on damaged repositories, one case at a time: each case makes
// a small repository, damages it in one way and states what each command
// prints, its exit status and what it logs. Every run must end within its
// time limit and leave every block file and every LevelDB key and value as
// they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"
#include "blocks/blocks.h"
#include "blocks/ds-help/dshelp.h"
#include "cid/cid.h"
#include "fixture/fixture.h"
#include "merkledag/node.h"
#include "tests/e2e_repo.h"
#include "tests/e2e_util.h"
#include "vune-util/util.h"

namespace vune::e2e {

void PrintTo(const Report::Row& r, std::ostream* os) {
  *os << r.cid << " " << r.type << " " << r.size << " " << (r.pinned ? "pinned" : "unpinned");
  if (r.dirents) *os << " " << *r.dirents;
}

namespace {

namespace fs = std::filesystem;
using Row = Report::Row;

// Far beyond any of these runs, the large ones under a sanitizer included: a
// run still going then is taken to hang.
constexpr std::chrono::seconds kTimeLimit{180};
constexpr int kLarge = 100000;

// Every key and value of the repository's LevelDB store, read with LevelDB
// itself, or the error that stopped the reading. When LevelDB cannot open
// the database, the files it keeps the keys in (manifests, tables and logs)
// with their bytes.
struct LevelDbState {
  std::string error;
  std::map<std::string, std::string> entries;
  std::map<std::string, std::string> files;
  friend bool operator==(const LevelDbState&, const LevelDbState&) = default;
};

std::ostream& operator<<(std::ostream& os, const LevelDbState& s) {
  os << "{error \"" << s.error << "\";";
  for (const auto& [k, v] : s.entries) os << " " << k << " (" << v.size() << " bytes)";
  for (const auto& [k, v] : s.files) os << " file " << k << " (" << v.size() << " bytes)";
  return os << "}";
}

LevelDbState ReadLevelDb(const fs::path& repo) {
  LevelDbState state;
  leveldb::DB* raw = nullptr;
  leveldb::Options options;
  options.create_if_missing = false;
  leveldb::Status s = leveldb::DB::Open(options, (repo / "datastore").string(), &raw);
  if (!s.ok()) {
    state.error = s.ToString();
    for (const auto& e : fs::directory_iterator(repo / "datastore")) {
      const std::string name = e.path().filename().string();
      const std::string ext = e.path().extension().string();
      if (name.rfind("MANIFEST-", 0) == 0 || ext == ".ldb" || ext == ".log") {
        state.files[name] = ReadFile(e.path()).value_or("<unreadable>");
      }
    }
    return state;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    state.entries[it->key().ToString()] = it->value().ToString();
  }
  if (!it->status().ok()) state.error = it->status().ToString();
  return state;
}

// Writes the value under "/local/pins" through LevelDB itself.
void PutPinValue(const fs::path& repo, const std::string& value) {
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(leveldb::Options(), (repo / "datastore").string(), &raw);
  ASSERT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<leveldb::DB> db(raw);
  s = db->Put(leveldb::WriteOptions(), "/local/pins", value);
  ASSERT_TRUE(s.ok()) << s.ToString();
}

// Moves every key of the LevelDB store into one table file and returns its
// path.
fs::path CompactIntoOneTable(const fs::path& repo) {
  {
    leveldb::DB* raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(leveldb::Options(), (repo / "datastore").string(), &raw);
    EXPECT_TRUE(s.ok()) << s.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    if (db) db->CompactRange(nullptr, nullptr);
  }
  std::vector<fs::path> tables;
  for (const auto& e : fs::directory_iterator(repo / "datastore")) {
    if (e.path().extension() == ".ldb" || e.path().extension() == ".sst")
      tables.push_back(e.path());
  }
  EXPECT_EQ(tables.size(), 1u);
  return tables.empty() ? fs::path() : tables[0];
}

// Runs fn(i) for every i below n on a few threads: the large cases read
// and write a hundred thousand block files.
void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  constexpr size_t kThreads = 3;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < n; i += kThreads) fn(i);
    });
  }
  for (std::thread& th : threads) th.join();
}

// The bytes of a file, read without a stream.
std::string FileBytes(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  std::string bytes;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return bytes;
}

// Every entry under the block store's directory (entered through a link at
// the top): its kind and, for a regular file, its bytes.
std::map<std::string, std::string> BlockTree(const fs::path& repo) {
  const fs::path top = repo / "blocks";
  const size_t skip = top.string().size() + 1;
  std::vector<std::pair<fs::path, std::string>> entries;
  std::vector<size_t> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
    std::string v;
    if (e.is_symlink()) {
      v = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      v = "file ";
      files.push_back(entries.size());
    } else {
      v = std::to_string(static_cast<int>(e.symlink_status().type()));
    }
    entries.emplace_back(e.path(), std::move(v));
  }
  ParallelFor(files.size(), [&](size_t i) {
    auto& [path, v] = entries[files[i]];
    v += FileBytes(path);
  });
  std::map<std::string, std::string> tree;
  for (auto& [path, v] : entries) tree.emplace(path.string().substr(skip), std::move(v));
  return tree;
}

// The prefix directories of the block store, in the order of its walk.
std::vector<fs::path> PrefixDirs(const fs::path& repo) {
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(repo / "blocks")) {
    if (e.is_directory()) dirs.push_back(e.path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// What one command must do on a damaged repository.
struct Want {
  int status = 0;
  // With status 1: the whole of standard output.
  std::string out;
  // lost-pins with status 0: the printed identifiers, in no fixed order.
  std::multiset<std::string> lost;
  // content-stat with status 0: the rows (in no fixed order; the table order
  // is checked apart) and the lines of root selection and classification.
  std::vector<Row> rows;
  std::multiset<std::string> selection, classification;
  // The log lines on standard error: one for each text, which it holds.
  std::vector<std::string> logged;
};

struct Outcome {
  Want lost_pins, content_stat;
};

// Both commands end with the one line and status 1.
Outcome Fails(const std::string& line) {
  Outcome o;
  o.lost_pins.status = o.content_stat.status = 1;
  o.lost_pins.out = o.content_stat.out = line + "\n";
  return o;
}

std::string ReadError(const cid::Cid& c, const std::string& why) {
  return "error reading dag node (" + c.String() + "): " + why;
}
std::string NotANode(const cid::Cid& c) {
  return ReadError(c,
                   "The block referred to by '" + c.String() + "' was not a valid merkledag node");
}

Row RowOf(const merkledag::NodePtr& n, std::string type, bool pinned,
          std::optional<std::string> dirents = std::nullopt) {
  Result<uint64_t> size = n->Size();
  EXPECT_TRUE(size.ok());
  return Row{n->Cid().String(), std::move(type), size.ok() ? *size : 0, pinned, std::move(dirents)};
}

void RemoveRow(std::vector<Row>* rows, const cid::Cid& c) {
  const size_t before = rows->size();
  std::erase_if(*rows, [&](const Row& r) { return r.cid == c.String(); });
  EXPECT_EQ(rows->size() + 1, before) << c.String();
}

// The repository every case starts from, and what both commands print on
// it undamaged:
// - files f1 and f2 in the directory d, pinned recursively; the file f3
//   pinned directly; the file u and the node v (stored under a version-1
//   identifier, whose block sorts before every version-0 one) unpinned;
// - an earlier pin state in which the file lost was also pinned directly,
//   and the current one without it: lost-pins reports lost;
// - content-stat rows for d, u, v and the two pin roots.
struct Base {
  merkledag::NodePtr f1, f2, f3, u, d, lost;
  cid::Cid v;
  merkledag::NodePtr old_root, root;       // the earlier and the current pin root
  cid::Cid old_direct, recursive, direct;  // pin-set objects
  std::vector<Row> rows;

  Outcome Undamaged() const {
    Outcome o;
    o.lost_pins.lost = {lost->Cid().String()};
    o.content_stat.rows = rows;
    return o;
  }
};

class FaultSuite : public RepoTest {
 protected:
  static void SetUpTestSuite() {
    fixture::Init();
    tool_dir_ = new TempDir();
    // A copy of the tool that an unprivileged user may run.
    fs::copy_file(ToolPath(), tool_path());
    fs::permissions(tool_path(), fs::perms(0755));
  }
  static void TearDownTestSuite() {
    delete tool_dir_;
    tool_dir_ = nullptr;
  }
  static fs::path tool_path() { return tool_dir_->path() / "vune-inspect"; }

  merkledag::NodePtr Stored(Result<merkledag::NodePtr> n) {
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : nullptr;
  }

  cid::Cid SetLink(const merkledag::NodePtr& root, const std::string& name) {
    Result<merkledag::Link> l = root->GetNodeLink(name);
    EXPECT_TRUE(l.ok()) << name;
    return l.ok() ? cid::NewV0(l->Hash) : cid::Cid();
  }

  merkledag::NodePtr PinRootNode() {
    Result<cid::Cid> c = w().PinRoot();
    EXPECT_TRUE(c.ok());
    Result<merkledag::NodePtr> n = w().dag()->Get(chan::Background(), *c);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : nullptr;
  }

  Base MakeBase() {
    Base b;
    b.f1 = File("one\n");
    b.f2 = File("two two\n");
    b.f3 = File("three three three\n");
    b.u = File("unpinned, and linked by nothing\n");
    b.lost = File("pinned directly in the earlier state only\n");
    b.d = Stored(w().AddDirectory({{"b", b.f2}, {"a", b.f1}}));
    auto v_node = std::make_shared<merkledag::Node>();
    v_node->SetData(fixture::UnixfsData(unixfs::pb::Data_File, "under version 1", 15));
    Result<cid::Cid> v = w().AddV1Block(v_node->RawData());
    EXPECT_TRUE(v.ok());
    b.v = v.ok() ? *v : cid::Cid();
    EXPECT_FALSE(w().Pin(b.d, true));
    EXPECT_FALSE(w().Pin(b.f3, false));
    EXPECT_FALSE(w().Pin(b.lost, false));
    EXPECT_FALSE(w().Flush());
    b.old_root = PinRootNode();
    b.old_direct = SetLink(b.old_root, "direct");
    EXPECT_FALSE(w().Unpin(b.lost->Cid(), false));
    EXPECT_FALSE(w().Flush());
    b.root = PinRootNode();
    b.recursive = SetLink(b.root, "recursive");
    b.direct = SetLink(b.root, "direct");
    b.rows = {RowOf(b.d, "unixfs-Directory", true, "\tDirents: [ \"a\" \"b\" ]"),
              RowOf(b.u, "unixfs-File", false),
              Row{b.v.String(), "unixfs-File", v_node->RawData().size(), false, std::nullopt},
              RowOf(b.old_root, "unknown", false), RowOf(b.root, "unknown", false)};
    return b;
  }

  // A pin root with the given links, stored but not yet current.
  merkledag::NodePtr PinRootWith(const std::vector<std::pair<std::string, cid::Cid>>& links) {
    merkledag::LinkList l;
    for (const auto& [name, c] : links) l.push_back(LinkTo(c.hash(), name));
    return Stored(w().AddNodeWithLinks("", l));
  }

  // Closes the writer and makes the pin root current.
  void MakeCurrent(const merkledag::NodePtr& root) {
    ASSERT_NO_FATAL_FAILURE(Close());
    ASSERT_NO_FATAL_FAILURE(PutPinValue(this->root(), root->Cid().Bytes()));
  }

  void Close() {
    Error err = w().Close();
    ASSERT_FALSE(err) << err.message();
  }

  // Runs both commands (as an unprivileged owner of the repository when
  // as_nobody is set and the test runs as root) and checks each run against
  // its Want and the state before it. Around each look at the block store,
  // readable(true) makes every part of it readable and readable(false)
  // damages it again.
  void RunBoth(const Outcome& want, bool as_nobody = false,
               const std::function<void(bool)>& readable = nullptr) {
    const fs::path repo = root();
    auto block_tree = [&] {
      if (readable) readable(true);
      auto tree = BlockTree(repo);
      if (readable) readable(false);
      return tree;
    };
    const auto blocks_before = block_tree();
    const LevelDbState leveldb_before = ReadLevelDb(repo);
    ToolCommand cmd{tool_path().string(), {"vune-inspect"}};
    if (as_nobody && ::geteuid() == 0) {
      ASSERT_EQ(GiveToNobody(repo, tool_path(), &cmd), "");
    }
    for (const char* command : {"lost-pins", "content-stat"}) {
      SCOPED_TRACE(command);
      const bool lost_pins = command == std::string("lost-pins");
      const Want& w = lost_pins ? want.lost_pins : want.content_stat;
      const RunResult r = RunTool(cmd, repo, {command}, kTimeLimit);
      ASSERT_FALSE(r.timed_out) << "the run did not end within its time limit";
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.status, w.status) << r.out << r.err;
      // One log line for each text, and nothing else on standard error.
      EXPECT_EQ(Lines(r.err).size(), w.logged.size()) << r.err;
      for (const std::string& text : w.logged) {
        EXPECT_NE(r.err.find(text), std::string::npos) << "not logged: " << text << "\n" << r.err;
      }
      // The lock file stays behind unless the open road failed.
      const bool open_failed = r.out.rfind("Have you turned your daemon off?\n", 0) == 0;
      EXPECT_EQ(fs::exists(repo / "repo.lock"), !open_failed);
      if (w.status != 0) {
        EXPECT_EQ(r.out, w.out);
      } else if (lost_pins) {
        EXPECT_EQ(LineSet(r.out), w.lost) << r.out;
      } else {
        Report report;
        EXPECT_EQ(ParseReport(r.out, &report), "") << r.out;
        std::vector<Row> got = report.rows, rows = w.rows;
        std::sort(got.begin(), got.end());
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(got, rows) << r.out;
        EXPECT_TRUE(InTableOrder(report.rows)) << r.out;
        EXPECT_EQ(std::multiset<std::string>(report.selection.begin(), report.selection.end()),
                  w.selection)
            << r.out;
        EXPECT_EQ(
            std::multiset<std::string>(report.classification.begin(), report.classification.end()),
            w.classification)
            << r.out;
      }
      EXPECT_EQ(block_tree(), blocks_before) << "the run changed the block store";
      EXPECT_EQ(ReadLevelDb(repo), leveldb_before) << "the run changed the LevelDB store";
    }
  }

  static TempDir* tool_dir_;
};

TempDir* FaultSuite::tool_dir_ = nullptr;

TEST_F(FaultSuite, UndamagedRepository) {
  Base b = MakeBase();
  Close();
  RunBoth(b.Undamaged());
}

// Damage to block files and the block store's directory tree. Each case
// damages a freshly made base repository and gives what the two commands
// print then.
TEST_F(FaultSuite, DamagedBlockStore) {
  struct Case {
    const char* name;
    std::function<Outcome(const Base&, const fs::path& repo)> damage;
  };
  const Case cases[] = {
      {"a root's block file truncated to nothing: an empty node, typed unknown",
       [](const Base& b, const fs::path& repo) {
         fs::resize_file(BlockFile(repo, b.u->Cid()), 0);
         Outcome o = b.Undamaged();
         RemoveRow(&o.content_stat.rows, b.u->Cid());
         o.content_stat.rows.push_back(Row{b.u->Cid().String(), "unknown", 0, false, std::nullopt});
         return o;
       }},
      {"a pinned directory's block file truncated to half: its entries become roots",
       [](const Base& b, const fs::path& repo) {
         const fs::path f = BlockFile(repo, b.d->Cid());
         fs::resize_file(f, fs::file_size(f) / 2);
         Outcome o = b.Undamaged();
         RemoveRow(&o.content_stat.rows, b.d->Cid());
         o.content_stat.rows.push_back(RowOf(b.f1, "unixfs-File", false));
         o.content_stat.rows.push_back(RowOf(b.f2, "unixfs-File", false));
         o.content_stat.selection = {NotANode(b.d->Cid())};
         o.content_stat.classification = {NotANode(b.d->Cid())};
         return o;
       }},
      {"garbage in a root's block file and in an earlier pin set's object",
       [](const Base& b, const fs::path& repo) {
         test::WriteFile(BlockFile(repo, b.u->Cid()), "\xff\xfe garbage");
         test::WriteFile(BlockFile(repo, b.old_direct), std::string(40, '\x07'));
         Outcome o = b.Undamaged();
         // The one object that named the lost pin is unreadable: it is no
         // longer reported, and nothing links to it any more.
         o.lost_pins.lost.clear();
         RemoveRow(&o.content_stat.rows, b.u->Cid());
         o.content_stat.rows.push_back(RowOf(b.lost, "unixfs-File", false));
         o.content_stat.selection = {NotANode(b.u->Cid()), NotANode(b.old_direct)};
         o.content_stat.classification = {NotANode(b.u->Cid())};
         return o;
       }},
      {"files whose names are not block names are skipped without a word",
       [](const Base& b, const fs::path& repo) {
         const fs::path dir = BlockFile(repo, b.u->Cid()).parent_path();
         for (const char* name :
              {"notes.txt", ".hidden.data", "put-123456789", "lowercase.data", "UPPER.DATA"}) {
           test::WriteFile(dir / name, "stray");
         }
         // Base32 of bytes that are no identifier (version 19).
         const std::string not_cid =
             dshelp::NewKeyFromBinary(std::string("\x13\x01\x02\x03", 4)).String().substr(1);
         fs::copy_file(BlockFile(repo, b.u->Cid()), dir / (not_cid + ".data"));
         test::WriteFile(repo / "blocks" / "STRAY.data", "stray");
         return b.Undamaged();
       }},
      {"a block file moved to another prefix directory is listed but not found",
       [](const Base& b, const fs::path& repo) {
         const fs::path f = BlockFile(repo, b.u->Cid());
         fs::rename(f, BlockFile(repo, b.v).parent_path() / f.filename());
         Outcome o = b.Undamaged();
         RemoveRow(&o.content_stat.rows, b.u->Cid());
         o.content_stat.selection = {ReadError(b.u->Cid(), "merkledag: not found")};
         o.content_stat.classification = o.content_stat.selection;
         return o;
       }},
      {"copies of a block file in the store's directory and deeper are listed once",
       [](const Base& b, const fs::path& repo) {
         const fs::path f = BlockFile(repo, b.f1->Cid());
         fs::copy_file(f, repo / "blocks" / f.filename());
         fs::create_directories(repo / "blocks" / "deeper" / "still");
         fs::copy_file(f, repo / "blocks" / "deeper" / "still" / f.filename());
         return b.Undamaged();
       }},
      {"empty prefix directories",
       [](const Base& b, const fs::path& repo) {
         for (const char* name : {"AAAAA", "CIQAA", "ZZZZZ", "_____"}) {
           fs::create_directories(repo / "blocks" / name);
         }
         return b.Undamaged();
       }},
      {"the blocks directory is a symbolic link to the real one",
       [](const Base& b, const fs::path& repo) {
         fs::rename(repo / "blocks", repo / "blocks.real");
         fs::create_directory_symlink("blocks.real", repo / "blocks");
         return b.Undamaged();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeWriter({});
    const Base b = MakeBase();
    Close();
    const Outcome want = c.damage(b, root());
    RunBoth(want);
    if (HasFatalFailure()) return;
  }
}

TEST_F(FaultSuite, UnreadablePrefixDirectoryEndsTheListing) {
  // The first prefix directory of a version-0 identifier can be entered but
  // not listed: the walk logs its error and ends there, so the listing holds
  // only the block of the version-1 identifier, whose directory comes
  // before. Every block can still be read by its path, the pin state too.
  Base b = MakeBase();
  Close();
  const std::vector<fs::path> dirs = PrefixDirs(root());
  auto first_v0 = std::find_if(dirs.begin(), dirs.end(), [](const fs::path& d) {
    return d.filename().string().rfind("CIQ", 0) == 0;
  });
  ASSERT_NE(first_v0, dirs.end());
  ASSERT_LT(BlockFile(root(), b.v).parent_path(), *first_v0);
  const fs::path dir = *first_v0;
  fs::permissions(dir, fs::perms::owner_write | fs::perms::owner_exec);
  Outcome o;
  const std::string line =
      "Walk func in Query got error: open " + dir.string() + ": permission denied";
  o.lost_pins.logged = o.content_stat.logged = {line};
  for (const Row& r : b.rows) {
    if (r.cid == b.v.String()) o.content_stat.rows.push_back(r);  // v alone
  }
  ASSERT_EQ(o.content_stat.rows.size(), 1u);
  RunBoth(o, /*as_nobody=*/true, [&](bool readable) {
    fs::permissions(
        dir, readable ? fs::perms::owner_all : fs::perms::owner_write | fs::perms::owner_exec);
  });
  fs::permissions(dir, fs::perms::owner_all);
}

// Block files that cannot be read, and entries of other kinds in place of
// block files. Listed blocks are read ahead on several threads; each case
// gives exactly the lines one read after the other gives.
TEST_F(FaultSuite, UnreadableBlocksAndOtherEntries) {
  struct Case {
    const char* name;
    // Damages the repository; returns the outcome and, for unreadable files,
    // the files whose mode was taken away.
    std::function<Outcome(const Base&, const fs::path& repo, std::vector<fs::path>* unreadable)>
        damage;
  };
  auto denied = [](const cid::Cid& c, const fs::path& repo) {
    return ReadError(c, "Failed to get block for " + c.String() + ": open " +
                            BlockFile(repo, c).string() + ": permission denied");
  };
  const Case cases[] = {
      {"a root's block file and an earlier pin set's object unreadable",
       [&](const Base& b, const fs::path& repo, std::vector<fs::path>* unreadable) {
         *unreadable = {BlockFile(repo, b.u->Cid()), BlockFile(repo, b.old_direct)};
         Outcome o = b.Undamaged();
         // The one object that named the lost pin cannot be read: it is no
         // longer reported, and nothing links to it any more.
         o.lost_pins.lost.clear();
         RemoveRow(&o.content_stat.rows, b.u->Cid());
         o.content_stat.rows.push_back(RowOf(b.lost, "unixfs-File", false));
         o.content_stat.selection = {denied(b.u->Cid(), repo), denied(b.old_direct, repo)};
         o.content_stat.classification = {denied(b.u->Cid(), repo)};
         return o;
       }},
      {"an unreadable pinned directory: its entries become roots",
       [&](const Base& b, const fs::path& repo, std::vector<fs::path>* unreadable) {
         *unreadable = {BlockFile(repo, b.d->Cid())};
         Outcome o = b.Undamaged();
         RemoveRow(&o.content_stat.rows, b.d->Cid());
         o.content_stat.rows.push_back(RowOf(b.f1, "unixfs-File", false));
         o.content_stat.rows.push_back(RowOf(b.f2, "unixfs-File", false));
         o.content_stat.selection = {denied(b.d->Cid(), repo)};
         o.content_stat.classification = {denied(b.d->Cid(), repo)};
         return o;
       }},
      {"a named pipe in place of a root's block file",
       [](const Base& b, const fs::path& repo, std::vector<fs::path>*) {
         const fs::path f = BlockFile(repo, b.u->Cid());
         fs::remove(f);
         EXPECT_EQ(::mkfifo(f.c_str(), 0644), 0);
         // Not a regular file: not listed, so neither read nor a root.
         Outcome o = b.Undamaged();
         RemoveRow(&o.content_stat.rows, b.u->Cid());
         return o;
       }},
      {"a directory in place of a root's block file",
       [](const Base& b, const fs::path& repo, std::vector<fs::path>*) {
         const fs::path f = BlockFile(repo, b.u->Cid());
         fs::remove(f);
         fs::create_directory(f);
         Outcome o = b.Undamaged();
         RemoveRow(&o.content_stat.rows, b.u->Cid());
         return o;
       }},
      {"a named pipe and a directory in place of an earlier pin set's object and a file",
       [](const Base& b, const fs::path& repo, std::vector<fs::path>*) {
         const fs::path set = BlockFile(repo, b.old_direct), file = BlockFile(repo, b.f1->Cid());
         fs::remove(set);
         EXPECT_EQ(::mkfifo(set.c_str(), 0644), 0);
         fs::remove(file);
         fs::create_directory(file);
         Outcome o = b.Undamaged();
         o.lost_pins.lost.clear();
         o.content_stat.rows.push_back(RowOf(b.lost, "unixfs-File", false));
         return o;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeWriter({});
    const Base b = MakeBase();
    Close();
    std::vector<fs::path> unreadable;
    const Outcome want = c.damage(b, root(), &unreadable);
    auto readable = [&](bool yes) {
      for (const fs::path& f : unreadable) {
        fs::permissions(f, yes ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);
      }
    };
    readable(false);
    RunBoth(want, /*as_nobody=*/!unreadable.empty(), readable);
    readable(true);
    if (HasFatalFailure()) return;
  }
}

// Damage to the current pin state: the pin root's value, the pin root and
// the pin-set objects. The earlier pin state and every other block stay.
TEST_F(FaultSuite, DamagedPinState) {
  struct Case {
    const char* name;
    // Writes the damage through the open writer (or after closing it) and
    // returns the outcome; the writer is closed on return.
    std::function<Outcome(const Base&)> damage;
  };
  const Case cases[] = {
      {"garbage under /local/pins",
       [this](const Base&) {
         Close();
         PutPinValue(root(), "not an identifier");
         return Fails("invalid cid version number: 110");
       }},
      {"an empty value under /local/pins",
       [this](const Base&) {
         Close();
         PutPinValue(root(), "");
         return Fails("multihash too short. must be > 3 bytes");
       }},
      {"/local/pins naming a block that is not stored",
       [this](const Base&) {
         Close();
         const cid::Cid absent = cid::NewV0(util::Hash("absent pin root"));
         PutPinValue(root(), absent.Bytes());
         return Fails("cannot find pinning root object: merkledag: not found");
       }},
      {"garbage in the pin root's block file",
       [this](const Base& b) {
         Close();
         test::WriteFile(BlockFile(root(), b.root->Cid()), "\xff\xfe garbage");
         return Fails("cannot find pinning root object: The block referred to by '" +
                      b.root->Cid().String() + "' was not a valid merkledag node");
       }},
      {"a pin root without its recursive link",
       [this](const Base& b) {
         MakeCurrent(PinRootWith({{"direct", b.direct}}));
         return Fails("cannot load recursive pins: no link by that name");
       }},
      {"a pin root without its direct link",
       [this](const Base& b) {
         MakeCurrent(PinRootWith({{"recursive", b.recursive}}));
         return Fails("cannot load direct pins: no link by that name");
       }},
      {"the recursive set's object missing from the block store",
       [this](const Base& b) {
         Close();
         fs::remove(BlockFile(root(), b.recursive));
         return Fails("cannot load recursive pins: merkledag: not found");
       }},
      {"current pin-set objects that link in a cycle",
       [this](const Base& b) {
         // The top object's bucket is stored under an identifier its bytes
         // do not hash to, and links back to the top: only a damaged store
         // holds such a pair.
         const cid::Cid bucket = cid::NewV0(util::Hash("bucket of a damaged store"));
         merkledag::NodePtr top = Stored(w().AddNodeWithLinks(
             PinSetHeader(1, 1), {LinkTo(bucket.hash()), LinkTo(b.d->Multihash())}));
         Result<std::shared_ptr<blocks::BasicBlock>> block = blocks::NewBlockWithCid(
             NodeBytes(PinSetHeader(1, 1), {LinkTo(top->Multihash())}), bucket);
         EXPECT_TRUE(block.ok());
         EXPECT_FALSE(w().blockstore()->Put(*block));
         MakeCurrent(PinRootWith({{"direct", b.direct}, {"recursive", top->Cid()}}));
         return Fails("cannot load recursive pins: pin set cycle: " + top->Cid().String() +
                      " links back to one of its ancestors");
       }},
      {"a current pin-set object claiming a fanout larger than its links",
       [this](const Base& b) {
         merkledag::NodePtr set = Stored(w().AddNode(PinSetHeader(1, 3), {{"", b.d}, {"", b.f3}}));
         MakeCurrent(PinRootWith({{"direct", set->Cid()}, {"recursive", b.recursive}}));
         return Fails("cannot load direct pins: impossibly large Fanout");
       }},
      {"an earlier pin-set object claiming a fanout larger than its links has no items",
       [this](const Base& b) {
         // Were its link an item, the unpinned file would be reported.
         merkledag::NodePtr unpinned = File("named by a damaged object\n");
         Stored(w().AddNode(PinSetHeader(1, 3), {{"", unpinned}}));
         Close();
         return b.Undamaged();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeWriter({});
    const Base b = MakeBase();
    const Outcome want = c.damage(b);
    if (HasFatalFailure()) return;
    RunBoth(want);
    if (HasFatalFailure()) return;
  }
}

// A LevelDB directory that lost its table file or its CURRENT file, or
// whose table file holds something else.
TEST_F(FaultSuite, DamagedLevelDb) {
  struct Case {
    const char* name;
    std::function<Outcome(const fs::path& table)> damage;
  };
  const Case cases[] = {
      {"missing table file",
       [](const fs::path& table) {
         fs::remove(table);
         // LevelDB refuses to open a database that lacks a table file its
         // manifest lists: the open road fails and releases the lock.
         return Fails(
             "Have you turned your daemon off?\nunable to open leveldb datastore: "
             "Corruption: 1 missing files; e.g.: " +
             table.string());
       }},
      {"CURRENT file missing",
       [](const fs::path& table) {
         // LevelDB would take the directory for one without a database,
         // start an empty one and delete the table; the store refuses.
         fs::remove(table.parent_path() / "CURRENT");
         return Fails(
             "Have you turned your daemon off?\nunable to open leveldb datastore: "
             "Invalid argument: " +
             table.parent_path().string() + ": does not exist (create_if_missing is false)");
       }},
      {"table file of garbage",
       [](const fs::path& table) {
         std::string bytes = ReadFile(table).value_or("");
         for (char& ch : bytes) ch = static_cast<char>(~ch);
         test::WriteFile(table, bytes);
         // The open reads no table; the pin state's read does.
         return Fails("cannot load pin state: Corruption: not an sstable (bad magic number)");
       }},
      {"table file truncated",
       [](const fs::path& table) {
         fs::resize_file(table, 10);
         // LevelDB reads the table at the length its manifest records,
         // past the file's end.
         return Fails("cannot load pin state: IO error: " + table.string() + ": Invalid argument");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeWriter({});
    MakeBase();
    Close();
    const fs::path table = CompactIntoOneTable(root());
    ASSERT_FALSE(table.empty());
    RunBoth(c.damage(table));
    if (HasFatalFailure()) return;
  }
}

TEST_F(FaultSuite, PinSetObjectsNestedDeep) {
  // The current recursive set is a chain of single-bucket objects; the one
  // at the bottom names the directory. Both commands read it like the flat
  // set it replaces.
  Base b = MakeBase();
  Close();
  // The chain's block files are written straight into the block store's
  // layout, by a few threads: through the store, one at a time, a hundred
  // thousand of them take several times as long.
  std::vector<merkledag::NodePtr> nodes;
  auto chain = std::make_shared<merkledag::Node>();
  chain->SetData(PinSetHeader(1, 0));
  ASSERT_FALSE(chain->AddNodeLink("", b.d));
  nodes.push_back(chain);
  for (int i = 1; i < kLarge; ++i) {
    auto n = std::make_shared<merkledag::Node>();
    n->SetData(PinSetHeader(1, 1));
    ASSERT_FALSE(n->AddNodeLink("", chain));
    nodes.push_back(n);
    chain = std::move(n);
  }
  auto pin_root = std::make_shared<merkledag::Node>();
  Result<merkledag::Link> direct = b.root->GetNodeLink("direct");
  ASSERT_TRUE(direct.ok());
  pin_root->Links.push_back(*direct);
  ASSERT_FALSE(pin_root->AddNodeLink("recursive", chain));
  nodes.push_back(pin_root);
  std::vector<fs::path> files;
  std::set<fs::path> dirs;
  for (const merkledag::NodePtr& n : nodes) {
    files.push_back(BlockFile(root(), n->Cid()));
    (void)n->RawData();  // encoded here, read by the writing threads
    if (dirs.insert(files.back().parent_path()).second)
      fs::create_directories(files.back().parent_path());
  }
  std::atomic<size_t> written{0};
  ParallelFor(nodes.size(), [&](size_t i) {
    const int fd = ::open(files[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string& bytes = nodes[i]->RawData();
    if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) ++written;
    ::close(fd);
  });
  ASSERT_EQ(written.load(), nodes.size());
  ASSERT_NO_FATAL_FAILURE(PutPinValue(root(), pin_root->Cid().Bytes()));
  Outcome o = b.Undamaged();
  o.content_stat.rows.push_back(RowOf(pin_root, "unknown", false));
  RunBoth(o);
  // Removed by a few threads as well.
  const std::vector<fs::path> prefix_dirs = PrefixDirs(root());
  ParallelFor(prefix_dirs.size(), [&](size_t i) {
    std::error_code ec;
    fs::remove_all(prefix_dirs[i], ec);
  });
}

TEST_F(FaultSuite, DirectoryWithManyEntries) {
  Base b = MakeBase();
  std::vector<fixture::NamedNode> entries;
  for (int i = kLarge - 1; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%06d", i);
    entries.emplace_back(name, b.f1);
  }
  merkledag::NodePtr dir = Stored(w().AddDirectory(entries));
  Close();
  Outcome o = b.Undamaged();
  o.content_stat.rows.push_back(
      RowOf(dir, "unixfs-Directory", false,
            "\tDirents: [ \"e000000\" \"e000001\" \"e000002\" \"e000003\" \"e000004\" ] ..."));
  RunBoth(o);
}

}  // namespace
}  // namespace vune::e2e
