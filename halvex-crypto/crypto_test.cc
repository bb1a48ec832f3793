/*
 * Checks that start-up leaves one error value, equal to itself but not to a new one with the same
 * text, and fills the key-type tables.
 */
#include "halvex-crypto/crypto.h"

#include <gtest/gtest.h>

#include "halvex-crypto/pb/crypto.h"

namespace vune::crypto {
namespace {

TEST(CryptoInitTest, MakesTheErrorAfterTheKeyMessages) {
  Init();
  EXPECT_EQ(ErrBadKeyType().message(), "invalid or unsupported key type");
  EXPECT_EQ(ErrBadKeyType(), ErrBadKeyType());
  EXPECT_FALSE(ErrBadKeyType() == Error::New("invalid or unsupported key type"));
  // The key messages' start-up has run.
  EXPECT_EQ(pb::KeyType_name().size(), 2u);
}

}  // namespace
}  // namespace vune::crypto
