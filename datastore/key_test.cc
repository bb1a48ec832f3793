/*
 * Pins the text rules of keys, from cleaning through splitting and joining to ordering, then the
 * identity of the package's error values and the kinds of Value. The key tests build their inputs
 * almost wholly through NewKey, so they see keys in normal form.
 */
#include "datastore/key.h"

#include <string>
#include <vector>

#include "datastore/datastore.h"
#include "gtest/gtest.h"

namespace vune::datastore {
namespace {

using Texts = std::vector<std::string>;

TEST(KeyTest, NewKeyCleansToNormalForm) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},         {"/a/", "/a"},
      {"//a//b//", "/a/b"}, {"/a/./b", "/a/b"}, {"a/../b", "/b"},    {"a/..", "/"},
      {"..", "/"},        {"/../a", "/a"},      {"/a/b/../../../c", "/c"},
      {"...", "/..."},    {"a\\b", "/a\\b"},    {"a:b", "/a:b"},     {"./a/.", "/a"},
      {"a/b/..", "/a"},   {"/a b/ c ", "/a b/ c "},
      // Texts that look clean but for one element, and names that only begin
      // with dots.
      {"/.", "/"},        {"/a/b/.", "/a/b"},   {"/a//b", "/a/b"},   {"/a/b/", "/a/b"},
      {"/a/.b", "/a/.b"}, {"/..a/b..", "/..a/b.."},
  };
  // For "/a/b/../../../c" the first two ".." drop b and a, the third finds nothing to drop at the
  // root, and c then gives "/c".
  for (const auto& c : cases) {
    EXPECT_EQ(NewKey(c.in).String(), c.want) << "input '" << c.in << "'";
    // The normal form is a fixed point, and exactly the texts NewKey keeps
    // as they are are in normal form.
    EXPECT_EQ(NewKey(NewKey(c.in).String()).String(), c.want);
    // NewKey copies a text unchanged when IsNormalForm accepts it, so a wrong true here would let
    // an unclean key through. "/a/b/" must give false because the element after its last slash is
    // empty.
    EXPECT_EQ(IsNormalForm(c.in), std::string(c.in) == c.want) << "input '" << c.in << "'";
    EXPECT_TRUE(IsNormalForm(c.want)) << c.want;
  }
  EXPECT_EQ(Key().String(), "/");
}

TEST(KeyTest, CleanIsNewKeyOfTheText) {
  Key k = NewKey("/a/b");
  // Clean puts another "/" in front, so it works on "//a/b" and must fold the double slash back
  // into one.
  k.Clean();
  EXPECT_EQ(k.String(), "/a/b");
  EXPECT_EQ(k.Bytes(), "/a/b");
}

TEST(KeyTest, ListAndNames) {
  EXPECT_EQ(NewKey("/a/b").List(), (Texts{"a", "b"}));
  EXPECT_EQ(NewKey("/a/b").Namespaces(), (Texts{"a", "b"}));
  Key root = NewKey("/");
  // The root has nothing after its "/", and splitting that empty text yields one empty element,
  // not an empty list.
  EXPECT_EQ(root.List(), (Texts{""}));
  EXPECT_EQ(root.BaseNamespace(), "");
  EXPECT_EQ(root.Name(), "");
  EXPECT_EQ(NewKey("/x/a:b:c").BaseNamespace(), "a:b:c");
  // Only the last colon counts, so "a:b:c" gives "c" and not "b:c".
  EXPECT_EQ(NewKey("/x/a:b:c").Name(), "c");
  EXPECT_EQ(NewKey("/x/abc").Name(), "abc");
  EXPECT_EQ(NamespaceValue("a:"), "");
  EXPECT_EQ(NamespaceValue(""), "");
  EXPECT_EQ(NamespaceValue("abc"), "abc");
}

TEST(KeyTest, Child) {
  EXPECT_EQ(NewKey("/blocks").Child(NewKey("/ABC")).String(), "/blocks/ABC");
  // A root on either side returns the other key as it is; plain joining would leave "/a/", which
  // is not in normal form.
  EXPECT_EQ(NewKey("/a").Child(NewKey("/")).String(), "/a");
  EXPECT_EQ(NewKey("/").Child(NewKey("/a")).String(), "/a");
  EXPECT_EQ(NewKey("/a").Child(NewKey("/b/c")).String(), "/a/b/c");
  EXPECT_EQ(NewKey("/").Child(NewKey("/")).String(), "/");
  EXPECT_EQ(NewKey("/a/b").Child(NewKey("/c/d")).String(), "/a/b/c/d");
}

TEST(KeyTest, AncestryIsATextPrefix) {
  const Key root = NewKey("/");
  const Key a = NewKey("/a");
  const Key ab = NewKey("/ab");
  EXPECT_TRUE(root.IsAncestorOf(a));
  EXPECT_FALSE(root.IsAncestorOf(root));
  EXPECT_FALSE(a.IsAncestorOf(a));
  // "/ab" is a sibling of "/a", yet its text begins with "/a", so the prefix test holds.
  EXPECT_TRUE(a.IsAncestorOf(ab));
  EXPECT_FALSE(ab.IsAncestorOf(a));
  EXPECT_TRUE(NewKey("/blocks").IsAncestorOf(NewKey("/blocks/X")));
  EXPECT_TRUE(NewKey("/blocks").IsAncestorOf(NewKey("/blocksX")));
}

TEST(KeyTest, ComparesByText) {
  EXPECT_EQ(NewKey("a"), NewKey("/a/"));
  EXPECT_NE(NewKey("/a"), NewKey("/b"));
  EXPECT_LT(NewKey("/a"), NewKey("/b"));
  EXPECT_FALSE(NewKey("/b") < NewKey("/a"));
}

TEST(DatastoreTest, ErrorValues) {
  Init();
  EXPECT_EQ(ErrNotFound().message(), "datastore: key not found");
  EXPECT_EQ(ErrInvalidType().message(), "datastore: invalid type error");
  EXPECT_EQ(ErrBatchUnsupported().message(), "this datastore does not support batching");
  EXPECT_EQ(ErrNotFound().message().size(), 24u);
  EXPECT_EQ(ErrInvalidType().message().size(), 29u);
  EXPECT_EQ(ErrBatchUnsupported().message().size(), 40u);
  EXPECT_EQ(ErrNotFound(), ErrNotFound());
  // Equal text does not make errors equal: one newly made with the same message differs, so
  // compare against ErrNotFound() itself.
  EXPECT_FALSE(ErrNotFound() == Error::New("datastore: key not found"));
}

TEST(DatastoreTest, ValueKinds) {
  Value absent;
  EXPECT_TRUE(absent.absent());
  Value bytes(std::string("abc"));
  EXPECT_TRUE(bytes.is_bytes());
  EXPECT_EQ(bytes.bytes(), "abc");
  Value other = Value::Other("int");
  EXPECT_TRUE(other.is_other());
  EXPECT_FALSE(other.is_bytes());
  // The kind takes part in equality, so the same text "int" held as bytes does not match.
  EXPECT_FALSE(other == Value(std::string("int")));
  std::string taken = bytes.TakeBytes();
  EXPECT_EQ(taken, "abc");
}

}  // namespace
}  // namespace vune::datastore
