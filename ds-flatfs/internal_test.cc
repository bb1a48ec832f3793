/*
 * Checks path encoding, name decoding, the directory walk, the retry loop and the atomic write
 * against fixed tables and real files. The encoding and decoding tests touch no disk: they compare
 * results with literal paths or with a join computed in the test. The disk tests build a small
 * tree in a fresh directory under /tmp and remove it with `rm -rf` at the end. The walk tests
 * flatten visited entries into text lines, so that one vector comparison covers kind, path and
 * order together. The retry test passes its own attempt, log and sleep functions, so no time
 * really passes.
 */
#include "ds-flatfs/internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/test_util.h"

namespace vune::flatfs::internal {
namespace {

// The caller owns the directory and must remove it. Failure aborts because gtest's ASSERT macros
// need a function returning void.
std::string MakeTempDir() {
  // Must be a writable array, since mkdtemp replaces the six X in place.
  char tmpl[] = "/tmp/flatfs-internal-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

// Creates the file or truncates it; the parent directory must exist. The stream is a temporary, so
// it is flushed and closed before Touch returns.
void Touch(const std::string& path, const std::string& text = "") {
  std::ofstream(path, std::ios::binary) << text;
}

// The name is the key without its leading slash, and the directory is its first prefix_len bytes
// padded with '_'. "/AB" at length 5 gives "AB___", while "/a/b" gives "a/b__", as a slash counts
// as a byte. In the ".." case the prefix is "ab/..", which cleans to the root, so loc->dir is then
// not the direct parent of loc->file.
TEST(EncodeTest, PrefixDirectoryAndValueFile) {
  struct {
    const char* root;
    int prefix_len;
    const char* key;
    const char* dir;
    const char* file;
  } cases[] = {
      {"/r", 5, "/CIQAB7XYZ", "/r/CIQAB", "/r/CIQAB/CIQAB7XYZ.data"},
      {"/r", 5, "/AB", "/r/AB___", "/r/AB___/AB.data"},
      {"/r", 5, "/", "/r/_____", "/r/_____/.data"},
      {"/r", 5, "/a/b", "/r/a/b__", "/r/a/b__/a/b.data"},
      {"/r", 5, "/CIQAB", "/r/CIQAB", "/r/CIQAB/CIQAB.data"},
      {"/r", 16, "/x", "/r/x_______________", "/r/x_______________/x.data"},
      {"/r", 0, "/x", "/r", "/r/x.data"},
      {"rel/", 2, "/xy/z", "rel/xy", "rel/xy/xy/z.data"},
      {"C:\\store", 5, "/ABCDEF", "C:\\store/ABCDE", "C:\\store/ABCDE/ABCDEF.data"},
      // A cut that ends in ".." still stays inside the store.
      {"/r", 5, "/ab/..c", "/r", "/r/ab/..c.data"},
  };
  for (const auto& c : cases) {
    Result<Location> loc = Encode(c.root, c.prefix_len, c.key);
    ASSERT_TRUE(loc.ok()) << c.key << ": " << loc.error().message();
    EXPECT_EQ(loc->dir, c.dir) << c.key;
    EXPECT_EQ(loc->file, c.file) << c.key;
  }
}

// Checks 288 combinations (9 roots, 8 keys, 4 lengths) against JoinPath, so Encode must agree with
// the general path cleaning for roots such as "a/./b" or "x/.." too.
TEST(EncodeTest, EveryPathIsTheCleanedJoin) {
  const char* roots[] = {"/r", "r", "/a/b", "a/./b", "/a//b/", "../x", ".", "/", "x/.."};
  const char* keys[] = {"/ABCDEFG", "/AB", "/", "/a/b", "/ab/..c", "/x.y", "/a.", "/..."};
  for (const char* root : roots) {
    for (const char* key : keys) {
      for (int len : {1, 2, 3, 5}) {
        std::string name = std::string(key).substr(1);
        // Sixteen underscores cover the longest length, 5, even for the key "/", whose name is
        // empty.
        std::string prefix = (name + "________________").substr(0, len);
        Result<Location> loc = Encode(root, len, key);
        // Of these keys only "/..." cut at length 2 gets here. At length 1 its prefix is ".",
        // which cleans to the root itself, and at length 3 "..." is an ordinary name; both are
        // accepted.
        if (prefix == "..") {  // the parent of the store
          EXPECT_FALSE(loc.ok()) << root << " " << key << " " << len;
          continue;
        }
        ASSERT_TRUE(loc.ok()) << root << " " << key << " " << len;
        EXPECT_EQ(loc->dir, JoinPath(root, prefix)) << root << " " << key << " " << len;
        EXPECT_EQ(loc->file, JoinPath(JoinPath(root, prefix), name + ".data"))
            << root << " " << key << " " << len;
      }
    }
  }
}

TEST(EncodeTest, RefusesKeysThatWouldReachOtherFiles) {
  std::string nul_key("/ABC");
  // Appended on its own because a std::string built from a plain literal would stop at the NUL.
  // The system would likewise end the path there and reach a file named after "ABC".
  nul_key.push_back('\0');
  nul_key += "DEF";
  Result<Location> loc = Encode("/r", 5, nul_key);
  ASSERT_FALSE(loc.ok());
  EXPECT_EQ(loc.error().message(), "flatfs: key holds a NUL byte");

  // With prefix length 2 the name "..x" gives the prefix "..": the parent of
  // the store.
  loc = Encode("/r", 2, "/..x");
  ASSERT_FALSE(loc.ok());
  EXPECT_EQ(loc.error().message(), "flatfs: key /..x leads outside the store directory");
}

// The match is on the last five bytes and is case-sensitive. ".data" alone is accepted with an
// empty stem, "data" without the dot is not, and a slash within the stem is kept.
TEST(DecodeNameTest, ExtensionMustBeExactlyData) {
  struct {
    const char* file;
    bool ok;
    const char* stem;
  } cases[] = {
      {"CIQAB.data", true, "CIQAB"}, {".data", true, ""},          {"x.y.data", true, "x.y"},
      {"dir.data/x", false, ""},     {"a/b.data", true, "a/b"},    {"X.DATA", false, ""},
      {"X.data.tmp", false, ""},     {"put-123456789", false, ""}, {"data", false, ""},
  };
  for (const auto& c : cases) {
    // A preset value shows that a refused name leaves the output argument as it was, rather than
    // clearing it.
    std::string_view stem = "untouched";
    EXPECT_EQ(DecodeName(c.file, &stem), c.ok) << c.file;
    EXPECT_EQ(stem, c.ok ? c.stem : "untouched") << c.file;
  }
}

// gtest builds a new fixture object for each test, so no test sees another's tree.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = MakeTempDir(); }
  // rm removes a symbolic link itself and does not descend into its target, so directories linked
  // from the tree keep their contents.
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  // Makes one level only, so parents must be made first. A failed ASSERT here returns from Mkdir
  // but does not stop the calling test.
  void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((root_ + "/" + rel).c_str(), 0777), 0); }

  // The walk as "kind path" lines, paths relative to the root ("." for it).
  std::vector<std::string> Trace(const std::string& start) {
    std::vector<std::string> out;
    Error err = Walk(start, [&](const WalkEntry& e) {
      std::string path = e.Path();
      // Drops the cleaned start and the slash after it: with start "/tmp/t", the path "/tmp/t/a/b"
      // loses 7 bytes and becomes "a/b".
      std::string rel = path == start ? "." : path.substr(CleanPath(start).size() + 1);
      // A failure to read an entry arrives as an entry of its own. Answering with no error lets
      // the walk go on, which is why Walk is expected to succeed below even when the root is
      // missing.
      if (e.error) {
        out.push_back("error " + rel + " " + std::to_string(e.error.SysErrno()));
        return Error();
      }
      const char* kind = e.kind == WalkEntry::Kind::kRegular     ? "file"
                         : e.kind == WalkEntry::Kind::kDirectory ? "dir"
                                                                 : "other";
      out.push_back(std::string(kind) + " " + rel);
      return Error();
    });
    EXPECT_FALSE(err);
    return out;
  }

  std::string root_;
};

// Files are created out of order, so the expected sequence can't come from creation order.
// ".hidden" leads because '.' is below the letters, and "_lower" ends because '_' is above the
// capitals.
TEST_F(WalkTest, DirectoryBeforeItsEntriesInByteOrderOfNames) {
  Mkdir("AAAAA");
  Mkdir("AAAAB");
  Touch(root_ + "/AAAAB/AAAABA.data");
  Touch(root_ + "/AAAAA/AAAAAC.data");
  Touch(root_ + "/AAAAA/AAAAAB.data");
  // "AAAAA.x" sorts after the directory name "AAAAA" and so after all that
  // lies in it, although "AAAAA.x" < "AAAAA/..." as whole paths.
  Touch(root_ + "/AAAAA.x");
  Touch(root_ + "/B");
  Mkdir(".hidden");
  Touch(root_ + "/.hidden/h.data");
  Touch(root_ + "/_lower");
  // Names alike in their first 8 bytes or more, one the start of another,
  // and a byte above 0x7f (which sorts after every ASCII byte).
  Mkdir("L");
  // The names "12345678" and "1234567\xff" differ at the eighth byte. Compared as signed chars,
  // 0xff would be -1 and sort first; the expected list puts it last.
  for (const char* n : {"12345678b", "1234567\xff", "12345678", "12345678a", "123"}) {
    Touch(root_ + "/L/" + n);
  }
  EXPECT_EQ(Trace(root_), (std::vector<std::string>{
                              "dir .",
                              "dir .hidden",
                              "file .hidden/h.data",
                              "dir AAAAA",
                              "file AAAAA/AAAAAB.data",
                              "file AAAAA/AAAAAC.data",
                              "file AAAAA.x",
                              "dir AAAAB",
                              "file AAAAB/AAAABA.data",
                              "file B",
                              "dir L",
                              "file L/123",
                              "file L/12345678",
                              "file L/12345678a",
                              "file L/12345678b",
                              "file L/1234567\xff",
                              "file _lower",
                          }));
}

TEST_F(WalkTest, LinksBelowTheRootAreNotFollowedButTheRootIs) {
  std::string outside = MakeTempDir();
  Touch(outside + "/far.data");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/link").c_str()), 0);
  // Opening a pipe for reading can block until a writer comes, so this entry also shows that the
  // walk reports it without waiting on it.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  Mkdir("d");
  Touch(root_ + "/d/x.data");
  EXPECT_EQ(Trace(root_), (std::vector<std::string>{"dir .", "dir d", "file d/x.data", "other link",
                                                    "other pipe"}));

  // A store directory that is itself a link to a directory is entered.
  std::string via = outside + "/via";
  // The link lies outside root_, so it does not show up in the walked tree and both traces can be
  // equal. Paths must start with the link's name, not its target, for Trace to shorten them.
  ASSERT_EQ(::symlink(root_.c_str(), via.c_str()), 0);
  EXPECT_EQ(Trace(via), (std::vector<std::string>{"dir .", "dir d", "file d/x.data", "other link",
                                                  "other pipe"}));
  std::system(("rm -rf " + outside).c_str());
}

// Either way the callback gets exactly one entry, for the root itself: an error carrying ENOENT,
// or a regular file.
TEST_F(WalkTest, MissingRootAndRootThatIsAFile) {
  EXPECT_EQ(Trace(root_ + "/missing"),
            (std::vector<std::string>{"error . " + std::to_string(ENOENT)}));
  Touch(root_ + "/plain.data");
  EXPECT_EQ(Trace(root_ + "/plain.data"), (std::vector<std::string>{"file ."}));
}

TEST_F(WalkTest, AnErrorFromTheCallbackEndsTheWalk) {
  Mkdir("a");
  Touch(root_ + "/a/1");
  Touch(root_ + "/a/2");
  Touch(root_ + "/b");
  Error stop = Error::New("stop");
  std::vector<std::string> seen;
  Error err = Walk(root_, [&](const WalkEntry& e) {
    // The root's entry carries the whole start path as its name; entries below it carry just their
    // last component.
    seen.emplace_back(e.name);
    return e.name == "1" ? stop : Error();
  });
  EXPECT_TRUE(err == stop);
  // Neither "2", the next entry in the same directory, nor "b", the next one in the parent, is
  // visited after the stop.
  EXPECT_EQ(seen, (std::vector<std::string>{root_, "a", "1"}));
}

TEST(RetryTest, RetriesOnlyOnTooManyOpenFiles) {
  Error emfile = Error::Sys("open", "x", EMFILE);
  Error enfile = Error::Sys("open", "x", ENFILE);
  Error other = Error::Sys("open", "x", EACCES);
  // A text that merely looks like the system's is not the condition.
  Error lookalike = Error::New("too many open files");
  // Waits grow by 100 ms each time. The last row gives up after six attempts and five waits, 1500
  // ms in total, and returns the last error without waiting again.
  struct {
    std::vector<Error> results;  // what each attempt returns; the last repeats
    int attempts;
    std::vector<int> waits;
    Error want;
  } cases[] = {
      {{Error()}, 1, {}, Error()},
      {{other}, 1, {}, other},
      {{lookalike}, 1, {}, lookalike},
      {{emfile, Error()}, 2, {100}, Error()},
      {{enfile, emfile, other}, 3, {100, 200}, other},
      {{emfile}, 6, {100, 200, 300, 400, 500}, emfile},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<int> logged, slept;
    Error got = RetryOnTooManyOpenFiles(
        [&] {
          // Clamps the index to the last result: with one listed error, attempts 1 to 6 all read
          // index 0. With three, attempts read 0, 1 and 2.
          size_t i = std::min<size_t>(attempts++, c.results.size() - 1);
          return c.results[i];
        },
        [&](int ms) { logged.push_back(ms); },
        [&](std::chrono::milliseconds d) { slept.push_back(static_cast<int>(d.count())); });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(logged, c.waits);
    EXPECT_EQ(slept, c.waits);
    EXPECT_TRUE(got == c.want) << got.message();
  }
}

TEST(WriteAtomicallyTest, ReplacesTheFileAndLeavesNoTemporaryFile) {
  std::string root = MakeTempDir();
  Location loc{root + "/AB___", root + "/AB___/AB.data"};
  // The first round has to make the prefix directory; the second finds it there along with the
  // file, so an existing directory must not count as a failure.
  for (bool sync : {false, true}) {
    ASSERT_FALSE(WriteAtomically(loc, sync ? "second" : "first", sync));
    EXPECT_EQ(test::ReadFile(loc.file), sync ? "second" : "first");
  }
  struct stat st;
  ASSERT_EQ(::stat(loc.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty value still replaces the old one, leaving a file of length 0 instead of the former
  // content.
  ASSERT_FALSE(WriteAtomically(loc, "", false));
  ASSERT_EQ(::stat(loc.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  // The rename fails (the target is a non-empty directory): the error names
  // the temporary file, "put-" and nine digits in the prefix directory, which
  // goes again.
  Location blocked{root + "/AB___", root + "/AB___/dir.data"};
  ASSERT_EQ(::mkdir(blocked.file.c_str(), 0777), 0);
  Touch(blocked.file + "/inner");
  Error err = WriteAtomically(blocked, "x", false);
  ASSERT_TRUE(err);
  const std::string head = "rename " + blocked.dir + "/put-";
  const std::string tail = " " + blocked.file + ": is a directory";
  // Fatal on purpose: the substr calls below throw when their start lies past the end of the
  // message.
  ASSERT_EQ(err.message().size(), head.size() + 9 + tail.size()) << err.message();
  EXPECT_EQ(err.message().substr(0, head.size()), head) << err.message();
  // The search starts where the digits should and must first stop nine bytes later, at the space
  // before the target path. Fewer digits, or a letter among them, would stop it sooner.
  EXPECT_EQ(err.message().find_first_not_of("0123456789", head.size()), head.size() + 9)
      << err.message();
  EXPECT_EQ(err.message().substr(head.size() + 9), tail) << err.message();
  int count = 0;
  Walk(root + "/AB___", [&](const WalkEntry& e) {
    if (e.name.substr(0, 4) == "put-") ++count;
    return Error();
  });
  EXPECT_EQ(count, 0);

  // A missing store directory: the prefix directory cannot be made.
  Location nowhere{root + "/missing/AB___", root + "/missing/AB___/AB.data"};
  // Only the last directory level is made, so a store directory that has vanished is reported and
  // not silently created again.
  err = WriteAtomically(nowhere, "x", false);
  EXPECT_EQ(err.SysErrno(), ENOENT);
  EXPECT_EQ(err.message(), "mkdir " + nowhere.dir + ": no such file or directory");
  std::system(("rm -rf " + root).c_str());
}

TEST(TempFileOptionsTest, PutAndNineDigitsInThePrefixDirectory) {
  const std::pair<const char*, const char*> prefixes[] = {{"/r/CIQAB", "/r/CIQAB/put-"},
                                                          {"/r/CIQAB/", "/r/CIQAB/put-"},
                                                          {"rel", "rel/put-"},
                                                          {"", "/put-"}};
  // A trailing slash on the directory is not doubled, and an empty directory gives a prefix at the
  // file system root.
  for (const auto& [dir, prefix] : prefixes) {
    EXPECT_EQ(TempFileOptions(dir, false).name.prefix, prefix) << dir;
  }
  // The sync flag governs the file alone; syncing the directory stays off for both values.
  for (bool sync : {false, true}) {
    AtomicWriteOptions opts = TempFileOptions("/r", sync);
    EXPECT_EQ(opts.sync_file, sync);
    EXPECT_FALSE(opts.sync_dir);
  }

  // The redraws stop after kMaxTempNames names with the last create error,
  // so a full name space cannot hang Put.
  std::string root = MakeTempDir();
  Touch(root + "/put-000000007");
  AtomicWriteOptions opts = TempFileOptions(root, false);
  int draws = 0;
  // Replaces the random source, and must be set before Create is called with opts.name.
  opts.name.draw = [&] {
    ++draws;
    // The name uses the last nine digits, zeros kept: 1000000007 modulo 1000000000 is 7, written
    // as 000000007, the file made above.
    return 1000000007u;  // put-000000007 again, every time
  };
  Result<TempFile> full = TempFile::Create(opts.name, opts.mode, opts.max_names);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().SysErrno(), EEXIST);
  EXPECT_EQ(full.error().message(), "open " + root + "/put-000000007: file exists");
  // One draw per name tried, so the count equals the limit exactly.
  EXPECT_EQ(draws, kMaxTempNames);
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace vune::flatfs::internal
