// Datastore keys.
//
// A Key is a hierarchical name: "/" followed by slash-separated elements, kept
// in normal form: it begins with "/", has no empty, "." or ".." element and no
// trailing "/" (the root key is "/" exactly). "/" is the only separator; every
// other character ("\", ":", spaces, ...) is an ordinary character of an
// element. Keys are immutable values (except through Clean), compared by their
// text, and safe to share between threads.
#ifndef VUNE_DATASTORE_KEY_H_
#define VUNE_DATASTORE_KEY_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vune::datastore {

class Key {
 public:
  // The root key "/".
  Key() : text_("/") {}

  // Sets the text to the lexical clean of "/" followed by the text.
  void Clean();

  // The key's text.
  const std::string& String() const { return text_; }
  // A new byte string holding the key's text.
  std::string Bytes() const { return text_; }

  // The text split at every "/", without the empty piece before the leading
  // "/"; the root key gives one empty text.
  std::vector<std::string> List() const;
  // Same as List().
  std::vector<std::string> Namespaces() const { return List(); }
  // The last element of List() (empty for the root key).
  std::string BaseNamespace() const;
  // NamespaceValue(BaseNamespace()).
  std::string Name() const;

  // NewKey(String() + "/" + k2.String()).
  Key Child(const Key& k2) const;

  // True when the texts differ and other's text begins with this key's text:
  // a text-prefix test, so "/blocks" is an ancestor of "/blocksX" too.
  bool IsAncestorOf(const Key& other) const;

  friend bool operator==(const Key& a, const Key& b) { return a.text_ == b.text_; }
  friend bool operator!=(const Key& a, const Key& b) { return a.text_ != b.text_; }
  friend bool operator<(const Key& a, const Key& b) { return a.text_ < b.text_; }

 private:
  friend Key NewKey(std::string_view s);
  explicit Key(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The key whose text is the lexical clean of "/" followed by s:
// "" -> "/", "a" -> "/a", "//a//b//" -> "/a/b", "a/../b" -> "/b".
Key NewKey(std::string_view s);

// True when s is a key's text in normal form, so that NewKey(s) has the text
// s exactly: "/" alone, or "/" followed by elements that are neither empty,
// "." nor "..", without a trailing "/".
bool IsNormalForm(std::string_view s);

// The part of ns after its last ":", the whole of ns when it has none.
std::string NamespaceValue(std::string_view ns);

}  // namespace vune::datastore

#endif  // VUNE_DATASTORE_KEY_H_
