/*
 * Checks dotted-key reads and writes on a configuration map through MapGetKV and MapSetKV. FileMap
 * parses a small JSON text into a fresh map for the lookup and refusal tests, while the nesting
 * test starts from an empty map. Error texts are compared in full, so changing a message's wording
 * breaks these tests. Writes are checked mostly by reading back through MapGetKV, so a broken
 * getter can fail the setter tests too.
 */
#include "repo/common/common.h"

#include <gtest/gtest.h>

namespace vune::common {
namespace {

using config::Map;
using config::Value;

Map FileMap() {
  Map m;
  // An Error tests true on failure, hence EXPECT_FALSE. The member with the empty name gives the
  // keys "" and "." something to find.
  EXPECT_FALSE(config::Unmarshal(R"({"Identity":{"PeerID":"QmPeer","PrivKey":"k"},
      "Mounts":{"FuseAllowOther":false},"Bootstrap":["a"],"Tour":null,"":{"":1}})",
                                 &m));
  return m;
}

TEST(MapGetKVTest, Lookups) {
  Map m = FileMap();
  // The key "." is two empty parts and reaches the inner 1, read as the float 1.0; "" is one empty
  // part and yields the whole inner map. A missing first part gives a message with a leading
  // blank, because no path precedes it.
  struct Case {
    const char* key;
    Value want;            // when message is empty
    const char* message;   // expected error text, or ""
  } cases[] = {
      {"Identity.PeerID", Value("QmPeer"), ""},
      {"Mounts.FuseAllowOther", Value(false), ""},
      {"Tour", Value(), ""},
      {"Bootstrap", Value(Value::List{"a"}), ""},
      {".", Value(1.0), ""},
      {"Identity.PeerID.More", Value(), "Identity.PeerID key is not a map"},
      {"Bootstrap.x", Value(), "Bootstrap key is not a map"},
      {"Tour.Last", Value(), "Tour key is not a map"},
      {"Missing", Value(), " key has no attributes"},
      {"Missing.x", Value(), " key has no attributes"},
      {"Identity.Missing", Value(), "Identity key has no attributes"},
      {"Identity.", Value(), "Identity key has no attributes"},
      {"", Value(Map{{"", Value(1.0)}}), ""},
      {"x.", Value(), " key has no attributes"},
  };
  for (const Case& tc : cases) {
    Result<Value> r = MapGetKV(m, tc.key);
    if (*tc.message == '\0') {
      ASSERT_TRUE(r.ok()) << tc.key << ": " << r.error().message();
      EXPECT_EQ(*r, tc.want) << tc.key;
    } else {
      ASSERT_FALSE(r.ok()) << "key " << tc.key;
      EXPECT_EQ(r.error().message(), tc.message) << tc.key;
    }
  }
  Result<Value> whole = MapGetKV(m, "Identity");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->as_map().size(), 2u);
}

TEST(MapSetKVTest, MakesNestedMapsOnTheWay) {
  Map m;
  ASSERT_FALSE(MapSetKV(&m, "a.b.c", Value("v")));
  EXPECT_EQ(Value(m), Value(Map{{"a", Value(Map{{"b", Value(Map{{"c", Value("v")}})}})}}));

  // Existing maps are kept, a null on the way becomes a map.
  ASSERT_FALSE(MapSetKV(&m, "a.d", Value(1.0)));
  m["n"] = Value();
  ASSERT_FALSE(MapSetKV(&m, "n.x", Value(true)));
  EXPECT_EQ(*MapGetKV(m, "a.b.c"), Value("v"));
  EXPECT_EQ(*MapGetKV(m, "a.d"), Value(1.0));
  EXPECT_EQ(*MapGetKV(m, "n.x"), Value(true));

  // The last part is replaced whatever it held.
  ASSERT_FALSE(MapSetKV(&m, "a", Value(Value::List{})));
  EXPECT_EQ(*MapGetKV(m, "a"), Value(Value::List{}));
}

TEST(MapSetKVTest, RefusesToStepThroughAValueThatIsNotAMap) {
  Map m = FileMap();
  Error err = MapSetKV(&m, "Identity.PeerID.x", Value("v"));
  EXPECT_EQ(err.message(), "Identity.PeerID key is not a map");
  // The refused write must leave the text it met in place.
  EXPECT_EQ(*MapGetKV(m, "Identity.PeerID"), Value("QmPeer"));
  err = MapSetKV(&m, "Bootstrap.0.x", Value("v"));
  EXPECT_EQ(err.message(), "Bootstrap key is not a map");
}

}  // namespace
}  // namespace vune::common
