/*
 * Tests a DAG node's encoding, decoding, identifier and size through its public interface. Most
 * cases build a node or decode wire bytes, then compare the node's raw bytes with an expectation
 * assembled by hand or with bytes read earlier. The thread through them is when an encoding is
 * kept and when it is rebuilt: reading the raw bytes or the identifier fixes the encoding, direct
 * edits of the link list leave it alone, and a forced encoding, adding a node link or setting data
 * replaces it. Many checks therefore depend on the order of the calls before them.
 */
#include "merkledag/node.h"

#include <gtest/gtest.h>

#include "merkledag/pb/merkledag.h"
#include "vune-util/util.h"

namespace vune::merkledag {
namespace {

// The identifier of a node whose encoding is zero bytes long, in text form.
constexpr char kEmptyNode[] = "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n";

// The expected lengths in these tests count on a 34-byte result (0x22 in the length bytes below).
multihash::Multihash Mh(std::string_view data) { return util::Hash(data); }

Link NewLink(std::string name, uint64_t size, multihash::Multihash hash) {
  return Link{std::move(name), size, std::move(hash)};
}

// Reads the links in their present order, so it shows whether the node has sorted them yet.
std::vector<std::string> Names(const Node& n) {
  std::vector<std::string> out;
  for (const auto& l : n.Links) out.push_back(l.Name);
  return out;
}

// The wire bytes of one link as the encoder writes it.
std::string LinkBytes(const std::string& hash, const std::string& name, uint8_t size) {
  // Both lengths and the size are written as single bytes, which equals their varint form only
  // below 128. With a 34-byte hash and a one-letter name the body is 36 + 3 + 2 = 41 bytes, and
  // the whole link 43.
  std::string body;
  body.push_back('\x0a');
  body.push_back(static_cast<char>(hash.size()));
  body.append(hash);
  body.push_back('\x12');
  body.push_back(static_cast<char>(name.size()));
  body.append(name);
  body.push_back('\x18');
  body.push_back(static_cast<char>(size));
  std::string out;
  out.push_back('\x12');
  out.push_back(static_cast<char>(body.size()));
  out.append(body);
  return out;
}

class NodeTest : public ::testing::Test {
 protected:
  // googletest runs this once, before the first test of the suite, not before each test.
  static void SetUpTestSuite() { Init(); }
};

TEST_F(NodeTest, EmptyNodeHasAPresentEmptyEncoding) {
  auto n = std::make_shared<Node>();
  auto e = n->EncodeProtobuf(false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), 0u);
  EXPECT_EQ(n->Cid().String(), kEmptyNode);
  EXPECT_EQ(n->String(), kEmptyNode);
  EXPECT_EQ(*n->Size(), 0u);
  EXPECT_EQ(std::any_cast<std::string>(n->Loggable().at("node")), kEmptyNode);

  // Decoded from zero bytes, the empty encoding is present: links added
  // directly do not reach it.
  auto d = DecodeProtobuf("");
  ASSERT_TRUE(d.ok());
  (*d)->Links.push_back(NewLink("x", 1, Mh("x")));
  EXPECT_EQ((*d)->RawData(), "");
  EXPECT_EQ((*d)->Cid().String(), kEmptyNode);
  // A node that was never encoded is encoded with what it holds.
  auto fresh = std::make_shared<Node>();
  fresh->Links.push_back(NewLink("x", 1, Mh("x")));
  EXPECT_NE(fresh->RawData(), "");
}

TEST_F(NodeTest, SingleUnnamedLinkEncodesTo42Bytes) {
  multihash::Multihash mh = Mh("target");
  auto n = std::make_shared<Node>();
  n->Links.push_back(NewLink("", 0, mh));
  // The link body is 0x28 = 40 bytes: 2 + 34 for the hash, 2 for the empty name, 2 for the zero
  // size. An empty name and a zero size are still written. The explicit length 4 is needed because
  // the literal holds zero bytes, at which a plain C string would end.
  std::string want = std::string("\x12\x28\x0a\x22", 4) + mh.bytes() + std::string("\x12\x00\x18\x00", 4);
  ASSERT_EQ(want.size(), 42u);
  EXPECT_EQ(n->RawData(), want);
  EXPECT_EQ(n->Cid(), cid::NewV0(util::Hash(want)));
}

TEST_F(NodeTest, WorkedExampleWithDataAfterTheLinks) {
  multihash::Multihash mh = Mh("target");
  auto n = std::make_shared<Node>();
  n->SetData(std::string("\x08\x01", 2));
  n->Links.push_back(NewLink("a", 10, mh));
  // 43 bytes of link, then 4 of data. The data comes last although it was set first.
  std::string want = LinkBytes(mh.bytes(), "a", 10) + std::string("\x0a\x02\x08\x01", 4);
  ASSERT_EQ(want.size(), 47u);
  EXPECT_EQ(n->RawData(), want);
}

TEST_F(NodeTest, LinksAreStableSortedByUnsignedBytes) {
  struct Case {
    std::vector<std::string> added;
    std::vector<std::string> encoded;
  } cases[] = {
      {{"b", "a", "B"}, {"B", "a", "b"}},
      {{"ab", "a", ""}, {"", "a", "ab"}},
      {{"\xff", "\x7f", "a"}, {"a", "\x7f", "\xff"}},  // 0xff is no negative byte
  };
  for (const auto& c : cases) {
    auto n = std::make_shared<Node>();
    for (const auto& name : c.added) n->Links.push_back(NewLink(name, 0, Mh(name)));
    ASSERT_TRUE(n->EncodeProtobuf(false).ok());
    // Encoding sorts the node's own list in place, not just the bytes it writes.
    EXPECT_EQ(Names(*n), c.encoded);
    auto d = DecodeProtobuf(n->RawData());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(Names(**d), c.encoded);
  }

  // Many equal names among others: a sort that is not stable would reorder
  // links with equal names once the list is long enough for its partitioning.
  auto many = std::make_shared<Node>();
  std::vector<multihash::Multihash> added;
  for (int i = 0; i < 64; ++i) {
    const std::string name = i % 3 == 0 ? "b" : i % 3 == 1 ? "" : "a";
    // Entry i is the hash of the link whose size is i, so after sorting a link's size still finds
    // the hash it was added with.
    added.push_back(Mh(std::to_string(i)));
    many->Links.push_back(NewLink(name, static_cast<uint64_t>(i), added.back()));
  }
  auto many_decoded = DecodeProtobuf(many->RawData());
  ASSERT_TRUE(many_decoded.ok());
  // The list of the encoding node, sorted by the RawData() call above, and the decoded one must
  // both pass.
  for (const Node* node : {many.get(), many_decoded->get()}) {
    ASSERT_EQ(node->Links.size(), 64u);
    for (size_t i = 1; i < node->Links.size(); ++i) {
      const Link& prev = node->Links[i - 1];
      const Link& cur = node->Links[i];
      ASSERT_LE(prev.Name, cur.Name);
      // The sizes record the order of adding.
      if (prev.Name == cur.Name) {
        EXPECT_LT(prev.Size, cur.Size) << "at " << i;
      }
      EXPECT_EQ(cur.Hash, added[cur.Size]);
    }
  }

  // Equal names keep the order they were added in, through decoding too.
  auto n = std::make_shared<Node>();
  std::vector<multihash::Multihash> hashes = {Mh("3"), Mh("1"), Mh("2")};
  for (const auto& h : hashes) n->Links.push_back(NewLink("", 0, h));
  auto d = DecodeProtobuf(n->RawData());
  ASSERT_TRUE(d.ok());
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ((*d)->Links[i].Hash, hashes[i]);
}

TEST_F(NodeTest, DecodedNodeKeepsTheReceivedBytes) {
  multihash::Multihash ha = Mh("a"), hb = Mh("b");
  // Links "b" then "a": not in name order.
  std::string wire = LinkBytes(hb.bytes(), "b", 20) + LinkBytes(ha.bytes(), "a", 10) +
                     std::string("\x0a\x01Z", 3);
  // Taken before the move. At 89 bytes the string is too long for inline storage, so moving it
  // hands over the heap buffer and the address stays the same.
  const char* buf = wire.data();
  auto d = DecodeProtobuf(std::move(wire));
  ASSERT_TRUE(d.ok());
  Node& n = **d;
  // Decoding sorts the link list while the raw bytes keep their received order, so the two differ
  // here.
  EXPECT_EQ(Names(n), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.Links[0].Hash, ha);
  EXPECT_EQ(n.Links[0].Size, 10u);
  EXPECT_EQ(n.Data(), "Z");
  // The very buffer that was passed in is the encoding.
  EXPECT_EQ(n.RawData().data(), buf);
  // A copy, since the forced encoding below replaces the node's bytes.
  std::string received = n.RawData();
  // 89 received bytes plus the recorded link sizes 20 and 10 give 119.
  EXPECT_EQ(*n.Size(), received.size() + 30);
  EXPECT_EQ(n.Cid(), cid::NewV0(util::Hash(received)));

  // A forced encoding writes the links in order: other bytes, other id.
  auto forced = n.EncodeProtobuf(true);
  ASSERT_TRUE(forced.ok());
  EXPECT_NE(std::string(*forced), received);
  EXPECT_EQ(std::string(*forced), LinkBytes(ha.bytes(), "a", 10) + LinkBytes(hb.bytes(), "b", 20) +
                                      std::string("\x0a\x01Z", 3));
  // The identifier was already read above, so this also shows that a forced encoding drops the
  // cached one.
  EXPECT_NE(n.Cid(), cid::NewV0(util::Hash(received)));
}

TEST_F(NodeTest, UnknownFieldsSurviveOnlyInTheReceivedEncoding) {
  // After the data comes field 3, a varint, which the node message does not know.
  std::string wire = std::string("\x0a\x01Z\x18\x05", 5);
  auto d = DecodeProtobuf(wire);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->RawData(), wire);
  EXPECT_EQ(std::string(*(*d)->EncodeProtobuf(true)), "\x0a\x01Z");
}

TEST_F(NodeTest, DecodingErrors) {
  multihash::Multihash h = Mh("a");
  std::string good = LinkBytes(h.bytes(), "a", 1);
  // A link without hash: its body is only a name.
  std::string no_hash = std::string("\x12\x03\x12\x01x", 5);
  // A hash field of two bytes: well formed on the wire, so the failure comes from the multihash
  // check. A missing hash gives the same error text.
  std::string short_hash = std::string("\x12\x04\x0a\x02\x12\x00", 6);
  struct Case {
    std::string wire;
    std::string error;
  } cases[] = {
      {std::string("\x0a\x05\x01", 3),
       "incorrectly formatted merkledag node: Unmarshal failed. unexpected EOF"},
      {good + good + no_hash,
       "incorrectly formatted merkledag node: Link hash #2 is not valid multihash. multihash too "
       "short. must be > 3 bytes"},
      {short_hash + good,
       "incorrectly formatted merkledag node: Link hash #0 is not valid multihash. multihash too "
       "short. must be > 3 bytes"},
  };
  for (const auto& c : cases) {
    auto d = DecodeProtobuf(c.wire);
    ASSERT_FALSE(d.ok());
    // The number in the message is the link's index from 0: two good links before the bad one give
    // #2.
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST_F(NodeTest, DirectLinkChangesWaitForAForcedEncoding) {
  auto n = std::make_shared<Node>();
  n->SetData("data");
  // This first read builds and keeps the encoding; without it the link added below would be part
  // of it.
  std::string before = n->RawData();
  cid::Cid id = n->Cid();
  n->Links.push_back(NewLink("x", 5, Mh("x")));
  EXPECT_EQ(n->RawData(), before);
  EXPECT_EQ(n->Cid(), id);
  ASSERT_TRUE(n->EncodeProtobuf(true).ok());
  EXPECT_NE(n->RawData(), before);
  EXPECT_NE(n->Cid(), id);
}

TEST_F(NodeTest, AddNodeLinkAndSetDataDropTheEncoding) {
  auto child = std::make_shared<Node>();
  child->SetData("child");
  auto d = DecodeProtobuf(LinkBytes(Mh("z").bytes(), "z", 1));
  ASSERT_TRUE(d.ok());
  NodePtr n = *d;
  cid::Cid before = n->Cid();
  // The returned error converts to true on failure, so false means the link was added.
  ASSERT_FALSE(n->AddNodeLink("m", child));
  // The new link is appended and takes its place at the next encoding.
  EXPECT_EQ(Names(*n), (std::vector<std::string>{"z", "m"}));
  EXPECT_EQ(n->RawData(), LinkBytes(child->Multihash().bytes(), "m", 7) +
                              LinkBytes(Mh("z").bytes(), "z", 1));
  // RawData() had to encode anew, and that sorted the list; the child's link is now at index 0.
  EXPECT_EQ(Names(*n), (std::vector<std::string>{"m", "z"}));
  EXPECT_NE(n->Cid(), before);
  EXPECT_EQ(n->Links[0].Size, *child->Size());
  EXPECT_EQ(*child->Size(), 7u);  // 0x0a 0x05 "child"

  cid::Cid linked = n->Cid();
  n->SetData("now with data");
  EXPECT_NE(n->Cid(), linked);
  EXPECT_EQ(n->Data(), "now with data");
}

TEST_F(NodeTest, GetNodeLinkAndMakeLink) {
  auto n = std::make_shared<Node>();
  n->Links.push_back(NewLink("same", 1, Mh("1")));
  n->Links.push_back(NewLink("same", 2, Mh("2")));
  auto l = n->GetNodeLink("same");
  ASSERT_TRUE(l.ok());
  // With duplicate names the first link in the list is returned.
  EXPECT_EQ(l->Size, 1u);
  EXPECT_EQ(l->Hash, Mh("1"));
  // A prefix of an existing name does not match.
  auto none = n->GetNodeLink("sam");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ErrLinkNotFound());
  EXPECT_EQ(none.error().message(), "no link by that name");

  auto m = MakeLink(n);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Name, "");
  EXPECT_EQ(m->Size, *n->Size());
  EXPECT_EQ(m->Hash, n->Multihash());
}

TEST_F(NodeTest, SizeAddsTheLinksRecordedSizesToTheEncoding) {
  // Two links of 43 bytes each and two bytes of data: 90 bytes.
  auto n = std::make_shared<Node>();
  n->Links.push_back(NewLink("a", 10, Mh("a")));
  n->Links.push_back(NewLink("b", 20, Mh("b")));
  // Two bytes of data take 4 when encoded, with key and length: 43 + 43 + 4 = 90. Adding the
  // recorded sizes 10 and 20 gives 120.
  n->SetData("dd");
  ASSERT_EQ(n->RawData().size(), 90u);
  EXPECT_EQ(*n->Size(), 120u);

  // Summed as unsigned 64-bit numbers, wrapping.
  auto big = std::make_shared<Node>();
  big->Links.push_back(NewLink("", UINT64_MAX, Mh("a")));
  // UINT64_MAX acts as -1 modulo 2^64. Its varint takes 10 bytes, so the encoding is 2 + 36 + 2 +
  // 11 = 51 bytes and the size comes out as 50.
  EXPECT_EQ(*big->Size(), big->RawData().size() - 1);
}

TEST_F(NodeTest, CachedIdentifierIsKeptAsSet) {
  auto d = DecodeProtobuf("");
  ASSERT_TRUE(d.ok());
  auto v1 = cid::Cast(std::string("\x01\x70", 2) + util::Hash("").bytes());
  ASSERT_TRUE(v1.ok());
  (*d)->SetCachedCid(*v1);
  // Cid() reports version 0 of the cached identifier's multihash.
  EXPECT_EQ((*d)->Cid().version(), 0u);
  // The change of version leaves the multihash as it was in the cached identifier.
  EXPECT_EQ((*d)->Multihash(), v1->hash());
}

}  // namespace
}  // namespace vune::merkledag
