// The driver's ways out before a command runs, against the built tool.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "blocks/blocks.h"
#include "tests/e2e_repo.h"
#include "vune-util/util.h"

namespace vune::e2e {
namespace {

namespace fs = std::filesystem;

// The directory exists but holds no repository, so both commands stop at the open, and the message
// names the directory itself.
TEST(Driver, NoRepository) {
  TempDir dir;
  for (const char* cmd : {"lost-pins", "content-stat"}) {
    RunResult r = RunInspect(dir.path(), {cmd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Have you turned your daemon off?\nno vune repo found in " + dir.path().string() +
                         ".\nplease run: vune init\n");
    // Unlike a run that got past the open, this one must leave no lock file.
    EXPECT_FALSE(fs::exists(dir.path() / "repo.lock"));
  }
}

class DriverRepo : public RepoTest {};

TEST_F(DriverRepo, LockedByARunningNode) {
  // Run closes the writer again on its first pass, so a second Close has to succeed too.
  ASSERT_FALSE(w().Close());
  const fs::path lock = root() / "repo.lock";
  // The process named is this test, which outlives each run, so the lock counts as held. A lock
  // whose owner has exited would be taken over instead.
  const std::string owner = "{\"OwnerPID\":" + std::to_string(::getpid()) + "}\n";
  // The unnamed stream is destroyed at the end of the statement, which puts the text on disk
  // before the tool starts.
  std::ofstream(lock) << owner;
  for (const char* cmd : {"lost-pins", "content-stat"}) {
    RunResult r = Run({cmd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Have you turned your daemon off?\ncannot acquire lock: file \"" + lock.string() +
                         "\" already locked\n");
    // A refused run must leave the owner's lock byte for byte as it was.
    std::ifstream in(lock);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, owner);
  }
}

TEST_F(DriverRepo, NoPinState) {
  fixture::FixtureOptions options;
  options.pin_state = false;
  // Replaces the repository that SetUp made, deleting its directory first.
  MakeWriter(options);
  ASSERT_TRUE(File("some content\n"));
  for (const char* cmd : {"lost-pins", "content-stat"}) {
    RunResult r = Run({cmd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cannot load pin state: datastore: key not found\n");
  }
}

TEST_F(DriverRepo, CyclicPinSetEndsTheRun) {
  // A pin-set node stored under the identifier its own bucket link names:
  // only a damaged store holds one, since nothing checks a block's hash.
  const cid::Cid loop = cid::NewV0(util::Hash("damaged pin-set node"));
  merkledag::Node set;
  // With a fanout of 1 the first link is a bucket to descend into, not a pinned item. As it names
  // the node's own identifier, the descent meets its own ancestor at once.
  set.SetData(PinSetHeader(1, 1));
  set.Links.push_back(LinkTo(loop.hash()));
  Result<std::shared_ptr<blocks::BasicBlock>> block = blocks::NewBlockWithCid(set.RawData(), loop);
  ASSERT_TRUE(block.ok());
  ASSERT_FALSE(w().blockstore()->Put(*block));
  // Writes the pin state, so that PinRoot below has a root to return.
  ASSERT_FALSE(w().Flush());
  Result<cid::Cid> root = w().PinRoot();
  ASSERT_TRUE(root.ok());
  Result<merkledag::NodePtr> root_node = w().dag()->Get(chan::Background(), *root);
  ASSERT_TRUE(root_node.ok());
  ASSERT_EQ((*root_node)->Links.size(), 2u);
  const multihash::Multihash direct = (*root_node)->Links[0].Hash;
  const multihash::Multihash recursive = (*root_node)->Links[1].Hash;
  const fs::path root_file = BlockFile(this->root(), *root);
  // Guards the overwrite below: with a wrong path it would create a stray file and leave the real
  // pin root undamaged.
  ASSERT_TRUE(fs::exists(root_file));

  for (const std::string which : {"recursive", "direct"}) {
    // The pin root's block rewritten so that one of its sets is the loop.
    merkledag::Node damaged;
    // Both links are rebuilt from the saved hashes, so the "direct" pass also restores the
    // recursive set that the pass before it replaced. The order stays direct, then recursive.
    for (const auto& [link, hash] : {std::pair{"direct", direct}, std::pair{"recursive", recursive}}) {
      damaged.Links.push_back(LinkTo(link == which ? loop.hash() : hash, link));
    }
    // The file keeps its name, so the stored pin root value still leads to the changed bytes.
    test::WriteFile(root_file, damaged.RawData());
    RunResult r = Run({"lost-pins"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cannot load " + which + " pins: pin set cycle: " + loop.String() +
                         " links back to one of its ancestors\n");
  }
}

TEST_F(DriverRepo, StaleLockOfAnEndedRun) {
  // Every run leaves its lock behind; the next one takes the stale lock over.
  auto f = File("x\n");
  ASSERT_FALSE(w().Pin(f, true));
  ASSERT_FALSE(w().Flush());
  RunResult first = Run({"lost-pins"});
  RunResult second = Run({"lost-pins"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);
  // The file is still pinned in the current state, so nothing is lost and nothing is printed.
  EXPECT_EQ(second.out, "");
}

}  // namespace
}  // namespace vune::e2e
