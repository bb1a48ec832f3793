/*
 * Compares the tables that Init() fills with literal values and with the enumeration held by the
 * Protocol Buffers runtime, in both directions.
 */
#include "halvex-crypto/pb/crypto.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace vune::crypto::pb {
namespace {

TEST(KeyTypeTest, RegisteredUnderItsNameAndTablesAgree) {
  Init();
  const google::protobuf::EnumDescriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName("crypto.pb.KeyType");
  // The ASSERT forms end the test on failure, because later lines dereference d and the values
  // found by name.
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->value_count(), 2);
  ASSERT_NE(d->FindValueByName("RSA"), nullptr);
  ASSERT_NE(d->FindValueByName("Ed25519"), nullptr);
  EXPECT_EQ(d->FindValueByName("RSA")->number(), 0);
  EXPECT_EQ(d->FindValueByName("Ed25519")->number(), 1);

  const std::map<int32_t, std::string> names = {{0, "RSA"}, {1, "Ed25519"}};
  const std::map<std::string, int32_t> values = {{"RSA", 0}, {"Ed25519", 1}};
  EXPECT_EQ(KeyType_name(), names);
  EXPECT_EQ(KeyType_value(), values);
  // The runtime names and numbers the values as the tables do.
  for (int i = 0; i < d->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* v = d->value(i);
    // at() throws for a missing entry, so a gap in either table fails the test too.
    EXPECT_EQ(KeyType_name().at(v->number()), v->name());
    EXPECT_EQ(KeyType_value().at(v->name()), v->number());
  }
}

}  // namespace
}  // namespace vune::crypto::pb
