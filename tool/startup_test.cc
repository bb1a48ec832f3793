// The tool's start-up reaches the networking packages that the repository and
// blockstore packages build on.
#include <gtest/gtest.h>

#include "halvex-crypto/pb/crypto.h"
#include "halvex-peer/peer.h"
#include "multiaddr/multiaddr.h"
#include "tool/driver.h"

namespace vune::tool {
namespace {

TEST(StartUp, InitAllRunsThePeerAndAddressTables) {
  InitAll();
  const std::vector<multiaddr::Protocol>& protocols = multiaddr::Protocols();
  ASSERT_EQ(protocols.size(), 13u);
  for (const multiaddr::Protocol& p : protocols) {
    EXPECT_EQ(p.VCode, multiaddr::CodeToVarint(static_cast<uint64_t>(p.Code))) << p.Name;
  }
  EXPECT_EQ(crypto::pb::KeyType_name().size(), 2u);
  EXPECT_EQ(peer::Log().system(), "peer");
}

}  // namespace
}  // namespace vune::tool
