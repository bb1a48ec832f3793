#include "halvex-peer/peer.h"

#include <gtest/gtest.h>

#include "halvex-crypto/pb/crypto.h"

namespace vune::peer {
namespace {

TEST(PeerInitTest, ObtainsTheLoggerPeerAfterKeyTypes) {
  Init();
  EXPECT_EQ(Log().system(), "peer");
  // The key types' start-up has run as one of its dependencies.
  EXPECT_EQ(crypto::pb::KeyType_value().size(), 2u);
  const log::EventLogger* first = &Log();
  Init();
  EXPECT_EQ(&Log(), first);
}

}  // namespace
}  // namespace vune::peer
