// The all-keys stream over the repository's datastore stack: the blockstore's
// namespace over a measuring wrapper over the mount, which holds the
// flat-file store behind a measuring wrapper at /blocks and a memory store
// at "/".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "blocks/blockstore/blockstore.h"
#include "blocks/ds-help/dshelp.h"
#include "datastore/syncmount/syncmount.h"
#include "datastore/testing/memds.h"
#include "ds-flatfs/flatfs.h"
#include "ds-measure/measure.h"
#include "log/test_util.h"

namespace vune::blockstore {
namespace {

// "LEVEL module message" for every line of a nocolor log text.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // date time LEVEL module file:line: message
    std::istringstream f(line);
    std::string date, time, level, module, location;
    f >> date >> time >> level >> module >> location;
    std::string message;
    std::getline(f, message);
    if (!message.empty() && message[0] == ' ') message.erase(0, 1);
    out.push_back(level + " " + module + " " + message);
  }
  return out;
}

// Passes every operation to the repository datastore and keeps the last
// listing it handed out, so that a test can look at its process.
class Recording : public datastore::Batching {
 public:
  explicit Recording(std::shared_ptr<measure::Measure> ds) : ds_(std::move(ds)) {}
  Error Put(const datastore::Key& k, datastore::Value v) override {
    return ds_->Put(k, std::move(v));
  }
  Result<datastore::Value> Get(const datastore::Key& k) override { return ds_->Get(k); }
  Result<bool> Has(const datastore::Key& k) override { return ds_->Has(k); }
  Error Delete(const datastore::Key& k) override { return ds_->Delete(k); }
  Result<std::shared_ptr<datastore::Batch>> Batch() override { return ds_->Batch(); }
  Result<query::ResultsPtr> Query(query::Query q) override {
    Result<query::ResultsPtr> r = ds_->Query(std::move(q));
    if (r.ok()) listing = *r;
    return r;
  }

  query::ResultsPtr listing;

 private:
  const std::shared_ptr<measure::Measure> ds_;
};

std::vector<cid::Cid> Drain(CidChan& ch) {
  std::vector<cid::Cid> out;
  while (auto c = ch.Recv()) out.push_back(std::move(*c));
  return out;
}

std::string KeyText(const cid::Cid& c) { return dshelp::NewKeyFromBinary(c.KeyString()).String(); }

class BlockstoreStackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init();
    flatfs::Init();
    measure::Init();
    syncmount::Init();
  }

  void SetUp() override {
    ASSERT_EQ(log::testing::SetupEnv("nocolor", nullptr), "");
    char tmpl[] = "/tmp/blockstore-stack-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto blocks = flatfs::Datastore::New(dir_, 5, false);
    ASSERT_TRUE(blocks.ok());
    measured_blocks_ = measure::New("test.flatfs", *blocks);
    measured_other_ =
        measure::New("test.mem", std::make_shared<datastore::testing::MemDatastore>());
    std::vector<syncmount::Mount> mounts;
    mounts.push_back({datastore::NewKey("/blocks"), measured_blocks_});
    mounts.push_back({datastore::NewKey("/"), measured_other_});
    outer_ = measure::New("test.outer", syncmount::New(std::move(mounts)));
    repo_ = std::make_shared<Recording>(outer_);
    bs_ = NewBlockstore(repo_);
  }

  void TearDown() override {
    outer_->Close();  // closes the mount and so the measuring wrappers below
    std::system(("rm -rf " + dir_).c_str());
    (void)log::testing::SetupEnv(nullptr, nullptr);
  }

  // Stores n blocks; returns their identifiers in the order of the walk of
  // the store (the order of their key texts).
  std::vector<cid::Cid> PutBlocks(int n) {
    std::vector<cid::Cid> cids;
    for (int i = 0; i < n; ++i) {
      auto b = blocks::NewBlock("block " + std::to_string(i));
      EXPECT_FALSE(bs_->Put(b));
      cids.push_back(b->Cid());
    }
    std::sort(cids.begin(), cids.end(),
              [](const cid::Cid& a, const cid::Cid& b) { return KeyText(a) < KeyText(b); });
    return cids;
  }

  std::string dir_;
  std::shared_ptr<measure::Measure> measured_blocks_, measured_other_, outer_;
  std::shared_ptr<Recording> repo_;
  BlockstorePtr bs_;
};

// More identifiers than the queue and a batch hold together, and names the
// walk or the decoding refuse: everything comes in walk order, and the log
// lines of the store and of the blockstore come in that order too.
TEST_F(BlockstoreStackTest, EveryIdentifierInWalkOrder) {
  std::vector<cid::Cid> want = PutBlocks(260);
  // A leftover temporary file and a name that is not base32, in the prefix
  // directory of the 100th identifier and one of their own.
  const std::string name100 = KeyText(want[100]).substr(1);
  const std::string dir100 = dir_ + "/" + name100.substr(0, 5);
  test::WriteFile(dir100 + "/put-123456789", "x");
  ASSERT_EQ(::mkdir((dir_ + "/CIQzz").c_str(), 0777), 0);
  test::WriteFile(dir_ + "/CIQzz/CIQzz.data", "x");
  // The memory store's keys are not listed.
  ASSERT_FALSE(repo_->Put(datastore::NewKey("/local/pins"), std::string("x")));

  ASSERT_EQ(log::testing::SetupEnv("nocolor", "debug"), "");
  std::vector<cid::Cid> got;
  std::string logged = log::testing::Stderr([&] {
    auto ch = bs_->AllKeysChan(chan::Background());
    ASSERT_TRUE(ch.ok());
    EXPECT_EQ((*ch)->capacity(), kAllKeysQueueCapacity);
    got = Drain(**ch);
    // The queue ends only after the listing's process has closed.
    ASSERT_NE(repo_->listing, nullptr);
    EXPECT_TRUE(repo_->listing->Process()->Closed().Fired());
  });
  EXPECT_EQ(got, want);

  // Walk order: the prefix directory of the 100th identifier holds names
  // beginning with its prefix, then "put-..."; "CIQzz" sorts after every
  // upper-case prefix.
  std::vector<std::pair<std::string, std::string>> by_path;
  for (const cid::Cid& c : want) {
    const std::string name = KeyText(c).substr(1);
    by_path.emplace_back(name.substr(0, 5) + "/" + name,
                         "DEBUG blockstore blockstore: query got key" + c.String());
  }
  by_path.emplace_back(name100.substr(0, 5) + "/put-123456789",
                       "WARNING flatfs failed to decode entry in flatfs");
  by_path.emplace_back("CIQzz/CIQzz",
                       "WARNING blockstore error parsing key from DsKey: illegal base32 data at "
                       "input byte 3");
  std::sort(by_path.begin(), by_path.end());
  std::vector<std::string> expected;
  for (auto& [path, line] : by_path) expected.push_back(line);
  EXPECT_EQ(LogLines(logged), expected);
}

TEST_F(BlockstoreStackTest, StopsAtACancel) {
  std::vector<cid::Cid> want = PutBlocks(260);
  auto [ctx, cancel] = chan::WithCancel(chan::Background());
  auto ch = bs_->AllKeysChan(ctx);
  ASSERT_TRUE(ch.ok());
  std::optional<cid::Cid> first = (*ch)->Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, want[0]);
  cancel();
  // What was queued (and at most one send in flight), in order, then the
  // end, which comes after the listing's process has closed.
  std::vector<cid::Cid> rest = Drain(**ch);
  EXPECT_LE(rest.size(), kAllKeysQueueCapacity + 1);
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], want[i + 1]);
  EXPECT_TRUE(repo_->listing->Process()->Closed().Fired());
}

}  // namespace
}  // namespace vune::blockstore
