// lost-pins run on repositories written by the fixture writer.
#include <gtest/gtest.h>

#include "multihash/multihash.h"
#include "tests/e2e_repo.h"

namespace vune::e2e {
namespace {

using Lost = std::multiset<std::string>;

class LostPins : public RepoTest {};

TEST_F(LostPins, CurrentPinSetsReportNothing) {
  auto a = File("a\n"), b = File("b\n"), c = File("c\n");
  auto dir = w().AddDirectory({{"a", a}, {"b", b}});
  ASSERT_TRUE(dir.ok());
  ASSERT_FALSE(w().Pin(*dir, true));
  ASSERT_FALSE(w().Pin(c, true));
  ASSERT_FALSE(w().Pin(b, false));
  ASSERT_FALSE(w().Flush());
  // Flushing the same state again leaves a second, equally current set.
  ASSERT_FALSE(w().Flush());
  RunResult r = Run({"lost-pins", "ignored", "arguments"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(LostPins, EarlierStatesNameUnpinnedItemsOnce) {
  auto gone = File("unpinned since\n");
  auto kept = File("still pinned\n");
  auto now_direct = File("pinned directly now\n");
  auto gone_direct = File("direct pin dropped\n");
  ASSERT_FALSE(w().Pin(gone, true));
  ASSERT_FALSE(w().Pin(now_direct, true));
  ASSERT_FALSE(w().Pin(gone_direct, false));
  ASSERT_FALSE(w().Flush());  // state 1: gone, now_direct, gone_direct
  ASSERT_FALSE(w().Pin(kept, true));
  ASSERT_FALSE(w().Flush());  // state 2 names them all again, and kept
  ASSERT_FALSE(w().Unpin(gone->Cid(), true));
  ASSERT_FALSE(w().Unpin(now_direct->Cid(), true));
  ASSERT_FALSE(w().Pin(now_direct, false));
  ASSERT_FALSE(w().Unpin(gone_direct->Cid(), false));
  ASSERT_FALSE(w().Flush());  // state 3: kept recursive, now_direct direct
  RunResult r = Run({"lost-pins"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(LineSet(r.out), (Lost{Text(gone), Text(gone_direct)}));
  for (const std::string& line : Lines(r.out)) {
    EXPECT_EQ(line.size(), 46u);
    EXPECT_EQ(line.substr(0, 2), "Qm");
  }
}

TEST_F(LostPins, HandMadeObjects) {
  // Items nobody pins, each named by one object below.
  auto u_bucket1 = File("bucket 1\n"), u_bucket2 = File("bucket 2\n");
  auto u_item = File("item of a fanout-0 header\n");
  auto u_direct = File("item pinned directly\n");
  auto u_v2 = File("item of a version-2 header\n");
  auto u_dir_child = File("child of a directory\n");
  auto u_v1 = File("item of an object under a version-1 identifier\n");
  auto u_raw_codec = File("item of an object under codec 0x55\n");
  auto u_deep = File("item at the bottom of a bucket chain\n");
  auto u_unheadered = File("item of a node without version\n");
  ASSERT_FALSE(w().Pin(u_direct, false));
  ASSERT_FALSE(w().Flush());

  // A fanout above the link count: every link is a bucket, nothing reported.
  Node(PinSetHeader(1, 5), {{"", u_bucket1}, {"", u_bucket2}});
  // Fanout 0 (absent): every link is an item. The SHA-1 item cannot be
  // listed as an identifier and is never reported.
  Result<multihash::Multihash> sha1 = multihash::Sum("sha1 item", 0x11, 20);
  ASSERT_TRUE(sha1.ok());
  merkledag::LinkList items;
  for (const auto& n : {u_item, u_direct}) {
    items.push_back(LinkTo(n->Multihash()));
  }
  items.push_back(LinkTo(*sha1));
  ASSERT_TRUE(w().AddNodeWithLinks(PinSetHeader(1, std::nullopt), items).ok());
  // Not a version-1 header: skipped.
  Node(PinSetHeader(2, 0), {{"", u_v2}});
  Node(PinSetHeader(std::nullopt, 0), {{"", u_unheadered}});
  // A directory's data (08 01) is not a header: its children are not items.
  ASSERT_TRUE(w().AddDirectory({{"child", u_dir_child}}).ok());
  // The same kind of object stored under version-1 identifiers: codec 112 is
  // read, codec 0x55 cannot be read as a DAG node.
  auto as_v1 = std::make_shared<merkledag::Node>();
  as_v1->SetData(PinSetHeader(1, 0));
  ASSERT_FALSE(as_v1->AddNodeLink("", u_v1));
  ASSERT_TRUE(w().AddV1Block(as_v1->RawData()).ok());
  auto as_raw = std::make_shared<merkledag::Node>();
  as_raw->SetData(PinSetHeader(1, 0));
  ASSERT_FALSE(as_raw->AddNodeLink("", u_raw_codec));
  ASSERT_TRUE(w().AddV1Block(as_raw->RawData(), 0x55).ok());
  // A chain of single-bucket objects; only the bottom one holds an item.
  auto chain = Node(PinSetHeader(1, 0), {{"", u_deep}});
  for (int i = 0; i < 300; ++i) chain = Node(PinSetHeader(1, 1), {{"", chain}});
  // Blocks that are not DAG nodes, and a node with empty data.
  ASSERT_TRUE(w().AddRawBlock("\xff\xff\xff").ok());
  ASSERT_TRUE(w().AddRawBlock("").ok());
  AddStrayBlockFile();

  RunResult r = Run({"lost-pins"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LineSet(r.out), (Lost{Text(u_item), Text(u_v1), Text(u_deep)}));
}

TEST_F(LostPins, PinSetsSpreadOverBuckets) {
  // 8192 pins or more are stored in the buckets of the set's top node, not
  // as its items: the search has to descend to find them.
  std::vector<merkledag::NodePtr> files;
  for (int i = 0; i < 8200; ++i) files.push_back(File("file " + std::to_string(i) + "\n"));
  for (const auto& f : files) ASSERT_FALSE(w().Pin(f, false));
  ASSERT_FALSE(w().Flush());
  const auto dropped = {files[0], files[4321], files[8199]};
  for (const auto& f : dropped) ASSERT_FALSE(w().Unpin(f->Cid(), false));
  ASSERT_FALSE(w().Pin(files[4321], true));  // pinned again, recursively
  ASSERT_FALSE(w().Flush());

  // The current direct set is bucketed: its top node holds buckets only.
  Result<cid::Cid> root_cid = w().PinRoot();
  ASSERT_TRUE(root_cid.ok());
  Result<merkledag::NodePtr> root = w().dag()->Get(chan::Background(), *root_cid);
  ASSERT_TRUE(root.ok());
  ASSERT_EQ((*root)->Links[0].Name, "direct");
  Result<merkledag::NodePtr> top =
      w().dag()->Get(chan::Background(), cid::NewV0((*root)->Links[0].Hash));
  ASSERT_TRUE(top.ok());
  ASSERT_EQ((*top)->Links.size(), 256u);

  RunResult r = Run({"lost-pins"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LineSet(r.out), (Lost{Text(files[0]), Text(files[8199])}));

  // For content-stat the bucket nodes and every item are linked, so the only
  // roots are the two pin roots and the recursively pinned file.
  r = Run({"content-stat"});
  EXPECT_EQ(r.status, 0);
  Report report;
  ASSERT_EQ(ParseReport(r.out, &report), "") << r.out;
  std::multiset<std::string> rows;
  for (const Report::Row& row : report.rows) rows.insert(row.type + " " + (row.pinned ? "true" : "false"));
  EXPECT_EQ(rows, (std::multiset<std::string>{"unixfs-File true", "unknown false", "unknown false"}));
  ASSERT_FALSE(report.rows.empty());
  EXPECT_EQ(report.rows[0].cid, Text(files[4321]));
  EXPECT_TRUE(report.selection.empty());
  EXPECT_TRUE(report.classification.empty());
}

}  // namespace
}  // namespace vune::e2e
