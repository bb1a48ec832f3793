// content-stat run on repositories written by the fixture writer.
#include <gtest/gtest.h>

#include <algorithm>

#include "merkledag/pb/merkledag.h"
#include "tests/e2e_repo.h"
#include "vune-util/util.h"

namespace vune::e2e {
namespace {

using Row = Report::Row;

class ContentStat : public RepoTest {
 protected:
  // Runs content-stat and parses its report; the run must succeed.
  Report RunReport() {
    RunResult r = Run({"content-stat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    Report report;
    const std::string why = ParseReport(r.out, &report);
    EXPECT_EQ(why, "") << r.out;
    EXPECT_TRUE(InTableOrder(report.rows)) << r.out;
    return report;
  }

  static Row RowOf(const merkledag::NodePtr& n, std::string type, bool pinned,
                   std::optional<std::string> dirents = std::nullopt) {
    Result<uint64_t> size = n->Size();
    EXPECT_TRUE(size.ok());
    return Row{n->Cid().String(), std::move(type), size.ok() ? *size : 0, pinned, std::move(dirents)};
  }

  static std::vector<Row> Sorted(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The pin root after a flush: a root without data, typed "unknown".
  Row PinRootRow() {
    Result<cid::Cid> c = w().PinRoot();
    EXPECT_TRUE(c.ok());
    Result<merkledag::NodePtr> n = w().dag()->Get(chan::Background(), *c);
    EXPECT_TRUE(n.ok());
    return RowOf(*n, "unknown", false);
  }
};

TEST_F(ContentStat, RootsTypesAndPreviews) {
  auto a = File("a\n"), b = File("bb\n"), c = File("ccc\n"), d = File("dddd\n"), e = File("eeeee\n");
  Result<merkledag::NodePtr> big = w().AddFile(std::string(5000, 'x'), 1024);
  ASSERT_TRUE(big.ok());
  // Five entries: all shown, no " ...". Seven, given out of name order, with
  // names that need quoting: the first five in byte order, then " ...".
  Result<merkledag::NodePtr> five = w().AddDirectory({{"e", e}, {"d", d}, {"c", c}, {"b", b}, {"a", a}});
  Result<merkledag::NodePtr> seven = w().AddDirectory({{"zeta", a},
                                                       {"Say \"hi\"\t.txt", b},
                                                       {"Upper", c},
                                                       {"caf\xc3\xa9", d},
                                                       {"bad\xff", e},
                                                       {"big", *big},
                                                       {"zz", a}});
  Result<merkledag::NodePtr> empty_dir = w().AddDirectory({});
  ASSERT_TRUE(five.ok() && seven.ok() && empty_dir.ok());
  // A directory whose stored links are not in name order (written by hand):
  // the preview shows them in byte-wise order, capitals first.
  merkledag::pb::PBNode raw_dir;
  for (const char* name : {"b", "a", "C"}) {
    merkledag::pb::PBLink l;
    l.Hash = a->Multihash().bytes();
    l.Name = name;
    l.Tsize = 3;
    raw_dir.Links.push_back(l);
  }
  raw_dir.Data = std::string("\x08\x01", 2);
  const std::string raw_dir_bytes = *raw_dir.Marshal();
  Result<cid::Cid> raw_dir_cid = w().AddRawBlock(raw_dir_bytes);
  ASSERT_TRUE(raw_dir_cid.ok());
  // Type value 9 has no name.
  auto nine = Node(fixture::UnixfsData(static_cast<unixfs::pb::Data_DataType>(9), "data"));
  // One byte 00: a header of version 0, which is not a pin-set object.
  auto zero = Node(std::string(1, '\0'));
  // A pin-set object whose pin root is gone: no row.
  Node(PinSetHeader(1, 0), {{"", a}});
  // Blocks that cannot be read as DAG nodes: no row, a line in both phases.
  Result<cid::Cid> junk = w().AddRawBlock("\xff\xfe junk");
  Result<cid::Cid> raw_codec = w().AddV1Block("raw leaf bytes", 0x55);
  // A node under a version-1 identifier: nothing can link to it, so it is a
  // root, listed under its own identifier.
  auto v1_node = std::make_shared<merkledag::Node>();
  v1_node->SetData(fixture::UnixfsData(unixfs::pb::Data_File, "v1", 2));
  Result<cid::Cid> v1 = w().AddV1Block(v1_node->RawData());
  ASSERT_TRUE(junk.ok() && raw_codec.ok() && v1.ok());
  AddStrayBlockFile();

  // Pins: `five` recursively, and `a` too although `five` links it; `big`
  // only directly, which keeps it out of the roots (`seven` links it).
  ASSERT_FALSE(w().Pin(*five, true));
  ASSERT_FALSE(w().Pin(a, true));
  ASSERT_FALSE(w().Pin(*big, false));
  ASSERT_FALSE(w().Flush());
  const Row old_pin_root = PinRootRow();
  ASSERT_FALSE(w().Flush());
  const Row pin_root = PinRootRow();

  const std::vector<Row> want = {
      RowOf(*five, "unixfs-Directory", true, "\tDirents: [ \"a\" \"b\" \"c\" \"d\" \"e\" ]"),
      RowOf(a, "unixfs-File", true),
      RowOf(*seven, "unixfs-Directory", false,
            "\tDirents: [ \"Say \\\"hi\\\"\\t.txt\" \"Upper\" \"bad\\xff\" \"big\" \"caf\xc3\xa9\" ] ..."),
      RowOf(*empty_dir, "unixfs-Directory", false, "\tDirents: [ ]"),
      Row{raw_dir_cid->String(), "unixfs-Directory", raw_dir_bytes.size() + 9, false,
          "\tDirents: [ \"C\" \"a\" \"b\" ]"},
      RowOf(nine, "unixfs-9", false),
      Row{v1->String(), "unixfs-File", v1_node->RawData().size(), false, std::nullopt},
      RowOf(zero, "unknown", false),
      old_pin_root,
      pin_root,
  };
  const Report report = RunReport();
  EXPECT_EQ(Sorted(report.rows), Sorted(want));
  const std::string junk_line = "error reading dag node (" + junk->String() +
                                "): The block referred to by '" + junk->String() +
                                "' was not a valid merkledag node";
  const std::string codec_line =
      "error reading dag node (" + raw_codec->String() + "): unrecognized formatting type";
  EXPECT_EQ(Sorted(report.selection), Sorted({junk_line, codec_line}));
  EXPECT_EQ(Sorted(report.classification),
            Sorted({junk_line, codec_line, "found an object that looks like a pin header, but wasnt"}));
}

TEST_F(ContentStat, TableOrder) {
  // A small pinned root goes before larger unpinned ones; roots of equal
  // size may come in either order.
  auto small = File("s\n");
  std::vector<Row> want;
  for (char ch : std::string("abcdef")) {
    auto n = File(std::string(100, ch));  // six roots of one size
    want.push_back(RowOf(n, "unixfs-File", false));
  }
  Result<merkledag::NodePtr> large = w().AddFile(std::string(9000, 'L'), 1000);
  ASSERT_TRUE(large.ok());
  ASSERT_FALSE(w().Pin(small, true));
  ASSERT_FALSE(w().Flush());
  want.push_back(RowOf(small, "unixfs-File", true));
  want.push_back(RowOf(*large, "unixfs-File", false));
  want.push_back(PinRootRow());
  const Report report = RunReport();
  EXPECT_EQ(Sorted(report.rows), Sorted(want));
  ASSERT_FALSE(report.rows.empty());
  EXPECT_EQ(report.rows.front().cid, small->Cid().String());
  EXPECT_EQ(report.rows[1].cid, (*large)->Cid().String());
  EXPECT_TRUE(report.selection.empty());
  EXPECT_TRUE(report.classification.empty());
}

}  // namespace
}  // namespace vune::e2e
