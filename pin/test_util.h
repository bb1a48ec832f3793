// Test support for the pinner and the pin-set objects: an in-memory object
// store (memory datastore, blockstore, block service without exchange, DAG
// service), a DAG service that counts reads, deterministic seeds, and
// builders for hand-made pin-set nodes.
#ifndef VUNE_PIN_TEST_UTIL_H_
#define VUNE_PIN_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/blockstore/blockstore.h"
#include "blockservice/blockservice.h"
#include "cid/cid.h"
#include "datastore/testing/memds.h"
#include "merkledag/merkledag.h"
#include "merkledag/node.h"
#include "pin/internal/pb/header.h"
#include "pin/pin.h"
#include "pin/set.h"
#include "vune-util/util.h"

namespace vune::pin::testing {

inline void InitPackages() {
  pin::Init();
  blockstore::Init();
  blockservice::Init();
  util::Init();
}

// Forwards every call to a DAG service; tests override what they watch.
class ForwardingDag : public merkledag::DAGService {
 public:
  explicit ForwardingDag(merkledag::DAGServicePtr inner) : inner_(std::move(inner)) {}

  Result<cid::Cid> Add(const merkledag::NodePtr& nd) override { return inner_->Add(nd); }
  std::shared_ptr<merkledag::Batch> Batch() override { return inner_->Batch(); }
  Result<merkledag::NodePtr> Get(chan::ContextPtr ctx, const cid::Cid& c) override {
    return inner_->Get(std::move(ctx), c);
  }
  Result<merkledag::LinkList> GetLinks(chan::ContextPtr ctx, const cid::Cid& c) override {
    return inner_->GetLinks(std::move(ctx), c);
  }
  std::shared_ptr<merkledag::NodeOptionChan> GetMany(chan::ContextPtr ctx,
                                                     std::vector<cid::Cid> keys) override {
    return inner_->GetMany(std::move(ctx), std::move(keys));
  }
  merkledag::LinkServicePtr GetOfflineLinkService() override {
    return inner_->GetOfflineLinkService();
  }
  Error Remove(const merkledag::NodePtr& nd) override { return inner_->Remove(nd); }

 private:
  merkledag::DAGServicePtr inner_;
};

// Forwards to a DAG service and counts Get and GetLinks calls.
class CountingDag final : public ForwardingDag {
 public:
  using ForwardingDag::ForwardingDag;

  Result<merkledag::NodePtr> Get(chan::ContextPtr ctx, const cid::Cid& c) override {
    ++gets;
    return ForwardingDag::Get(std::move(ctx), c);
  }
  Result<merkledag::LinkList> GetLinks(chan::ContextPtr ctx, const cid::Cid& c) override {
    ++gets;
    return ForwardingDag::GetLinks(std::move(ctx), c);
  }

  std::atomic<int64_t> gets{0};
};

// An object store in memory.
struct Store {
  Store() {
    InitPackages();
    ds = std::make_shared<datastore::testing::MemDatastore>();
    bs = blockstore::NewBlockstore(ds);
    bserv = blockservice::New(bs, nullptr);
    dag = std::make_shared<merkledag::dagService>(bserv);
    counting = std::make_shared<CountingDag>(dag);
  }

  // Stores bytes under c, whatever they hash to: nothing checks a block's
  // hash on read, so this makes the damaged stores the tests need.
  void PutRaw(const cid::Cid& c, std::string bytes) const {
    auto b = blocks::NewBlockWithCid(std::move(bytes), c);
    ASSERT_TRUE(b.ok());
    ASSERT_FALSE(bs->Put(*b));
  }

  // Adds n and returns its identifier.
  cid::Cid Add(const merkledag::NodePtr& n) const {
    Result<cid::Cid> c = dag->Add(n);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : cid::Cid();
  }

  // Puts a pin root linking "direct" and "recursive" (either may be left
  // out with an absent identifier) and records it under "/local/pins".
  cid::Cid PutRoot(const cid::Cid& recursive, const cid::Cid& direct) const {
    auto root = std::make_shared<merkledag::Node>();
    if (direct.defined()) root->Links.push_back(LinkTo(direct.hash(), 0));
    if (direct.defined()) root->Links.back().Name = "direct";
    if (recursive.defined()) root->Links.push_back(LinkTo(recursive.hash(), 0));
    if (recursive.defined()) root->Links.back().Name = "recursive";
    cid::Cid k = Add(root);
    EXPECT_FALSE(ds->Put(pinDatastoreKey(), datastore::Value(k.Bytes())));
    return k;
  }

  static merkledag::Link LinkTo(const multihash::Multihash& mh, uint64_t size) {
    merkledag::Link l;
    l.Hash = mh;
    l.Size = size;
    return l;
  }

  std::shared_ptr<datastore::testing::MemDatastore> ds;
  blockstore::BlockstorePtr bs;
  blockservice::BlockServicePtr bserv;
  std::shared_ptr<merkledag::dagService> dag;
  std::shared_ptr<CountingDag> counting;
};

// The data of a pin-set node: the varint length, then the header.
inline std::string HeaderData(const pb::Set& hdr) {
  std::string enc = *hdr.Marshal();
  std::string out(1, static_cast<char>(enc.size()));
  return out + enc;
}

// A hand-made pin-set node: version 1 and the given fanout; buckets are the
// first links, items after them.
inline merkledag::NodePtr SetNode(uint32_t fanout, const std::vector<multihash::Multihash>& buckets,
                                  const std::vector<multihash::Multihash>& items) {
  auto n = std::make_shared<merkledag::Node>();
  pb::Set hdr;
  hdr.Version = 1;
  hdr.Fanout = fanout;
  n->SetData(HeaderData(hdr));
  for (const auto& mh : buckets) n->Links.push_back(Store::LinkTo(mh, 0));
  for (const auto& mh : items) n->Links.push_back(Store::LinkTo(mh, 0));
  return n;
}

// The version-0 identifier of the SHA2-256 hash of text.
inline cid::Cid IdOf(const std::string& text) { return cid::NewV0(util::Hash(text)); }

// n distinct identifiers.
inline std::vector<cid::Cid> Ids(size_t n, const std::string& tag = "item") {
  std::vector<cid::Cid> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(IdOf(tag + std::to_string(i)));
  return out;
}

// Seeds 0x04030201, 0x08070605, ...: each call gives the next bytes of the
// sequence 1, 2, 3, ... (mod 256).
inline std::atomic<unsigned> seed_counter{0};
inline Error CountingRandom(unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(++seed_counter);
  return Error();
}

// Sorted binary forms, for comparing lists as multisets.
inline std::vector<std::string> SortedBytes(const std::vector<cid::Cid>& cids) {
  std::vector<std::string> out;
  for (const auto& c : cids) out.push_back(c.Bytes());
  std::sort(out.begin(), out.end());
  return out;
}

// Lower-case hexadecimal of bytes, for test traces.
inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace vune::pin::testing

#endif  // VUNE_PIN_TEST_UTIL_H_
