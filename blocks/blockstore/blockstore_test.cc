/*
 * Exercises the blockstore over an in-memory datastore that the tests also reach directly, to
 * plant keys, read counters and inject errors. The fixture gives every test a fresh store with a
 * blockstore on top, while package start-up runs once for the suite. Where diagnostics matter, the
 * call runs inside a stderr capture and a helper cuts the text down to level, module and message.
 * Key listings are read until their queue closes, so a listing that failed to end would hang the
 * test.
 */
#include "blocks/blockstore/blockstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/ds-help/dshelp.h"
#include "datastore/testing/memds.h"
#include "log/test_util.h"

namespace vune::blockstore {
namespace {

using datastore::NewKey;
using datastore::testing::MemDatastore;

// "LEVEL module: message" for every line of a nocolor log text.
std::vector<std::string> LogLines(const std::string& text) {
  // For "D T ERROR blockstore f:1: nil cid" the spaces sit at 1, 3, 9, 20 and 25. The first piece
  // is 17 characters from position 4, "ERROR blockstore " with its trailing space, and the message
  // starts at 26.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // date time LEVEL module file:line: message
    size_t p = 0;
    std::vector<size_t> spaces;
    while (spaces.size() < 5 && (p = line.find(' ', p)) != std::string::npos) spaces.push_back(p++);
    // A line without all five separators is not in the expected format and is dropped, so it
    // cannot make a comparison fail.
    if (spaces.size() < 5) continue;
    out.push_back(line.substr(spaces[1] + 1, spaces[3] - spaces[1]) + line.substr(spaces[4] + 1));
  }
  return out;
}

// A store whose Get answers a value that is not a byte string.
class OtherValueStore : public MemDatastore {
 public:
  // Answers the same for any key, so a test needs no Put before it reads.
  Result<datastore::Value> Get(const datastore::Key&) override {
    return datastore::Value::Other("a number");
  }
};

// Blocks until the queue is closed and empty; use it just on a stream that is sure to end.
std::vector<cid::Cid> Drain(const std::shared_ptr<CidChan>& ch) {
  std::vector<cid::Cid> out;
  while (auto c = ch->Recv()) out.push_back(std::move(*c));
  return out;
}

class BlockstoreTest : public ::testing::Test {
 protected:
  // Runs before the first fixture is built, which matters because the member initializer of bs_
  // calls NewBlockstore and that needs Init.
  static void SetUpTestSuite() { Init(); }
  // LogLines depends on this uncoloured format. A failed assertion here keeps the test body from
  // running.
  void SetUp() override { ASSERT_EQ(log::testing::SetupEnv("nocolor", nullptr), ""); }
  void TearDown() override { (void)log::testing::SetupEnv(nullptr, nullptr); }

  // Declared before bs_, since members are initialized in declaration order and bs_ takes this
  // pointer.
  std::shared_ptr<MemDatastore> mem_ = std::make_shared<MemDatastore>();
  BlockstorePtr bs_ = NewBlockstore(mem_);
};

TEST_F(BlockstoreTest, PutStoresUnderTheBlockKeyAndGetReadsItBack) {
  auto b = blocks::NewBlock("hello");
  ASSERT_FALSE(bs_->Put(b));
  std::string key = "/blocks" + dshelp::NewKeyFromBinary(b->Cid().KeyString()).String();
  ASSERT_TRUE(mem_->Contains(key));
  EXPECT_EQ(mem_->At(key), "hello");
  // The text starts C, I, Q because the identifier starts with bytes 0x12 0x20: their first 15
  // bits split into 00010, 01000, 10000, which are 2, 8 and 16 in the alphabet.
  EXPECT_EQ(key.substr(0, 11), "/blocks/CIQ");

  auto got = bs_->Get(b->Cid());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->RawData(), "hello");
  EXPECT_EQ((*got)->Cid(), b->Cid());
  EXPECT_TRUE(*bs_->Has(b->Cid()));

  ASSERT_FALSE(bs_->DeleteBlock(b->Cid()));
  EXPECT_FALSE(*bs_->Has(b->Cid()));
  // The second delete passes on the datastore's own not-found error, not the blockstore's
  // ErrNotFound() that Get gives.
  EXPECT_EQ(bs_->DeleteBlock(b->Cid()), datastore::ErrNotFound());
}

TEST_F(BlockstoreTest, GetKeepsTheRequestedIdentifierUnchecked) {
  // The stored bytes are returned under the identifier asked for; nothing is
  // re-hashed.
  auto b = blocks::NewBlock("hello");
  cid::Cid other = blocks::NewBlock("other")->Cid();
  // Writes past the blockstore, as Put would file these bytes under their own identifier.
  ASSERT_FALSE(mem_->Put(NewKey("/blocks" + dshelp::NewKeyFromBinary(other.KeyString()).String()),
                         std::string("hello")));
  auto got = bs_->Get(other);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->Cid(), other);
  EXPECT_EQ((*got)->RawData(), "hello");
}

TEST_F(BlockstoreTest, GetErrors) {
  std::string err_text;
  std::string log = log::testing::Stderr([&] {
    auto r = bs_->Get(cid::Cid());
    // Inside the lambda a failed ASSERT leaves the lambda alone; the test goes on after the
    // capture.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrNotFound());
  });
  EXPECT_EQ(LogLines(log), std::vector<std::string>{"ERROR blockstore nil cid in blockstore"});

  auto absent = bs_->Get(blocks::NewBlock("absent")->Cid());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), ErrNotFound());
  EXPECT_EQ(absent.error().message(), "blockstore: block not found");

  Error broken = Error::New("disk on fire");
  mem_->get_error = broken;
  auto failed = bs_->Get(blocks::NewBlock("x")->Cid());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), broken);

  // A separate store is used because get_error is still set on mem_.
  auto other = NewBlockstore(std::make_shared<OtherValueStore>());
  auto mismatch = other->Get(blocks::NewBlock("x")->Cid());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), ValueTypeMismatch());
  EXPECT_EQ(mismatch.error().message(), "the retrieved value is not a Block");
}

TEST_F(BlockstoreTest, PutWritesOnlyWhatIsNotStored) {
  auto a = blocks::NewBlock("a");
  auto b = blocks::NewBlock("b");
  ASSERT_FALSE(bs_->Put(a));
  // Later counts are taken relative to this baseline, so they do not depend on how many writes
  // came before.
  int puts = mem_->puts;
  ASSERT_FALSE(bs_->Put(a));
  EXPECT_EQ(mem_->puts, puts);

  // One batch commit holding only the new block.
  ASSERT_FALSE(bs_->PutMany({a, b}));
  EXPECT_EQ(mem_->commits, 1);
  // The counter covers batched writes too: b adds one, and a is skipped because it is already
  // held.
  EXPECT_EQ(mem_->puts, puts + 1);
  EXPECT_TRUE(*bs_->Has(b->Cid()));

  // A failing Has counts as absent: the write is tried.
  mem_->has_error = Error::New("has broke");
  ASSERT_FALSE(bs_->Put(a));
  // The second extra write is a again, after b's in the batch.
  EXPECT_EQ(mem_->puts, puts + 2);
  // Cleared so that the cases below meet just the error they inject.
  mem_->has_error = Error();

  Error commit = Error::New("commit broke");
  mem_->commit_error = commit;
  EXPECT_EQ(bs_->PutMany({blocks::NewBlock("c")}), commit);
  Error batch = Error::New("no batch");
  mem_->batch_error = batch;
  // Even an empty list asks for a batch, so its error shows. commit_error is still set, but the
  // batch error comes first.
  EXPECT_EQ(bs_->PutMany({}), batch);
}

TEST_F(BlockstoreTest, AllKeysListsDecodableNamesAndLogsTheOthers) {
  // The "query got key" lines are logged at DEBUG, so the level has to be lowered before the
  // listing.
  ASSERT_EQ(log::testing::SetupEnv("nocolor", "debug"), "");
  auto a = blocks::NewBlock("a");
  auto b = blocks::NewBlock("b");
  ASSERT_FALSE(bs_->Put(a));
  ASSERT_FALSE(bs_->Put(b));
  // Lower-case letters are not base32.
  ASSERT_FALSE(mem_->Put(NewKey("/blocks/CIQzz"), std::string("x")));
  // Valid base32 of bytes that are no identifier (read as version 19).
  std::string v19 = dshelp::NewKeyFromBinary("\x13\x01\x02").String();
  // v19 already begins with "/", so no separator is added. Its three bytes encode as "/CMAQE".
  ASSERT_FALSE(mem_->Put(NewKey("/blocks" + v19), std::string("x")));
  // Not under the namespace.
  ASSERT_FALSE(mem_->Put(NewKey("/local/pins"), std::string("x")));

  std::vector<cid::Cid> got;
  std::string log = log::testing::Stderr([&] {
    auto ch = bs_->AllKeysChan(chan::Background());
    ASSERT_TRUE(ch.ok());
    EXPECT_EQ((*ch)->capacity(), 128u);
    // Drained inside the capture: the task logs while it feeds the queue, and its lines would
    // otherwise be lost or cut short.
    got = Drain(*ch);
  });
  std::vector<cid::Cid> want = {a->Cid(), b->Cid()};
  // Sorted by block key rather than by identifier, since the store lists in key order.
  std::sort(want.begin(), want.end(), [](const cid::Cid& x, const cid::Cid& y) {
    return dshelp::NewKeyFromBinary(x.KeyString()) < dshelp::NewKeyFromBinary(y.KeyString());
  });
  EXPECT_EQ(got, want);

  // The memory store lists in byte order: /CIQ..., /CIQzz, /CM...
  std::vector<std::string> lines = LogLines(log);
  std::vector<std::string> expected;
  // Pairs every listed key with its log line, so that sorting by key yields the expected log order
  // whichever of the two blocks comes first. In "CIQzz" the first bad character is at position 3,
  // counted without the slash.
  std::vector<std::pair<std::string, std::string>> by_key = {
      {dshelp::NewKeyFromBinary(want[0].KeyString()).String(),
       "DEBUG blockstore blockstore: query got key" + want[0].String()},
      {dshelp::NewKeyFromBinary(want[1].KeyString()).String(),
       "DEBUG blockstore blockstore: query got key" + want[1].String()},
      {"/CIQzz",
       "WARNING blockstore error parsing key from DsKey: illegal base32 data at input byte 3"},
      {v19,
       "WARNING blockstore error parsing cid from decoded DsKey: invalid cid version number: 19"},
  };
  std::sort(by_key.begin(), by_key.end());
  for (auto& [k, line] : by_key) expected.push_back(line);
  EXPECT_EQ(lines, expected);
}

TEST_F(BlockstoreTest, AllKeysStopsAtTheFirstErrorResult) {
  ASSERT_EQ(log::testing::SetupEnv("nocolor", "debug"), "");
  // The extra results follow the stored keys: the error comes after a, and the valid key "late"
  // after the error must never be delivered.
  mem_->extra_results.push_back(query::Result(Error::New("walk broke")));
  mem_->extra_results.emplace_back(
      "/blocks" + dshelp::NewKeyFromBinary(blocks::NewBlock("late")->Cid().KeyString()).String(),
      query::Value());
  auto a = blocks::NewBlock("a");
  ASSERT_FALSE(bs_->Put(a));
  std::vector<cid::Cid> got;
  std::string log = log::testing::Stderr([&] {
    auto ch = bs_->AllKeysChan(chan::Background());
    ASSERT_TRUE(ch.ok());
    got = Drain(*ch);
  });
  EXPECT_EQ(got, std::vector<cid::Cid>{a->Cid()});
  std::vector<std::string> lines = LogLines(log);
  // One line for the key of a, one for the error; a third would mean that the task read on.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "DEBUG blockstore blockstore.AllKeysChan got err:walk broke");
}

TEST_F(BlockstoreTest, AllKeysOfAnEmptyStoreAndAFailingQuery) {
  auto ch = bs_->AllKeysChan(chan::Background());
  ASSERT_TRUE(ch.ok());
  EXPECT_TRUE(Drain(*ch).empty());

  Error broken = Error::New("no listing");
  mem_->query_error = broken;
  auto failed = bs_->AllKeysChan(chan::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), broken);
}

TEST_F(BlockstoreTest, AllKeysEndsWhenTheContextIsDone) {
  // Well above the queue capacity of 128, so the task cannot finish the listing before the cancel.
  // Without the cancel, 399 identifiers would remain after the first Recv.
  constexpr int kBlocks = 400;
  for (int i = 0; i < kBlocks; ++i) ASSERT_FALSE(bs_->Put(blocks::NewBlock(std::to_string(i))));
  auto [ctx, cancel] = chan::WithCancel(chan::Background());
  auto ch = bs_->AllKeysChan(ctx);
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE((*ch)->Recv().has_value());
  cancel();
  // What is queued, at most one more in flight, then the end.
  size_t rest = Drain(*ch).size();
  EXPECT_LE(rest, kAllKeysQueueCapacity + 1);
  // Cancelling must still close the queue, or a consumer would wait for ever.
  EXPECT_TRUE((*ch)->closed());
}

}  // namespace
}  // namespace vune::blockstore
