// A test fixture around one repository made by the fixture writer, and the
// checks every run of the tool on it must pass.
#ifndef VUNE_TESTS_E2E_REPO_H_
#define VUNE_TESTS_E2E_REPO_H_

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixture/fixture.h"
#include "merkledag/node.h"
#include "pin/internal/pb/header.h"
#include "protowire/protowire.h"
#include "tests/e2e_util.h"

namespace vune::e2e {

// Data of a pin-set node: the length-prefixed header.
inline std::string PinSetHeader(std::optional<uint32_t> version, std::optional<uint32_t> fanout) {
  pin::pb::SetFields f;
  f.Version = version;
  f.Fanout = fanout;
  f.Seed = 7;
  const std::string enc = pin::pb::MarshalSetFields(f);
  std::string data;
  protowire::AppendVarint(&data, enc.size());
  return data + enc;
}

// A link to h with the name and size.
inline merkledag::Link LinkTo(const multihash::Multihash& h, std::string name = "",
                              uint64_t size = 0) {
  return merkledag::Link{std::move(name), size, h};
}

// The encoding of a node with the data and links (in the given order).
inline std::string NodeBytes(std::string data, merkledag::LinkList links) {
  merkledag::Node n;
  n.SetData(std::move(data));
  n.Links = std::move(links);
  return n.RawData();
}

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeWriter({}); }

  void MakeWriter(fixture::FixtureOptions options) {
    options.no_sync = true;
    writer_.reset();
    std::filesystem::remove_all(root());
    Result<std::unique_ptr<fixture::FixtureWriter>> w =
        fixture::FixtureWriter::Create(root().string(), options);
    ASSERT_TRUE(w.ok()) << w.error().message();
    writer_ = std::move(*w);
  }

  std::filesystem::path root() const { return dir_.path() / "repo"; }
  fixture::FixtureWriter& w() { return *writer_; }

  // Closes the writer, runs the tool and checks that the run changed no
  // block, no pin and not the configuration, and left its lock file behind.
  RunResult Run(const std::vector<std::string>& args) {
    if (writer_) {
      Error err = writer_->Close();
      EXPECT_FALSE(err) << err.message();
      writer_.reset();
    }
    const auto blocks_before = SnapshotTree(root() / "blocks");
    const auto pins_before = PinRootValue(root());
    const auto config_before = ReadFile(root() / "config");
    RunResult r = RunInspect(root(), args);
    EXPECT_EQ(SnapshotTree(root() / "blocks"), blocks_before) << "a run changed the blocks";
    EXPECT_EQ(PinRootValue(root()), pins_before) << "a run changed the pin root";
    EXPECT_EQ(ReadFile(root() / "config"), config_before) << "a run changed the configuration";
    EXPECT_TRUE(std::filesystem::exists(root() / "repo.lock")) << "the lock file must stay behind";
    return r;
  }

  // A file of one node whose content is text.
  merkledag::NodePtr File(const std::string& text) {
    Result<merkledag::NodePtr> n = w().AddFile(text);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : nullptr;
  }

  merkledag::NodePtr Node(std::string data, const std::vector<fixture::NamedNode>& links = {}) {
    Result<merkledag::NodePtr> n = w().AddNode(std::move(data), links);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : nullptr;
  }

  // A file in the block store whose name is not the base32 of an identifier
  // (lower-case letters): the listing skips it with a warning, which the
  // default log level does not show.
  void AddStrayBlockFile() {
    const std::filesystem::path dir = root() / "blocks" / "lower";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "lowercase.data", std::ios::binary) << "not a block";
  }

  static std::string Text(const cid::Cid& c) { return c.String(); }
  static std::string Text(const merkledag::NodePtr& n) { return n->Cid().String(); }

 private:
  TempDir dir_;
  std::unique_ptr<fixture::FixtureWriter> writer_;
};

// The lines of out as a sorted list, for output in no fixed order. Output
// that does not end with a line feed yields a marker line, so that it never
// equals a list of identifiers.
inline std::multiset<std::string> LineSet(const std::string& out) {
  std::vector<std::string> lines = Lines(out);
  if (!out.empty() && out.back() != '\n') lines.push_back("<no line feed at the end>");
  return std::multiset<std::string>(lines.begin(), lines.end());
}

}  // namespace vune::e2e

#endif  // VUNE_TESTS_E2E_REPO_H_
