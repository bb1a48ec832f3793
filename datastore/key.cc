#include "datastore/key.h"

#include "base/split.h"

namespace vune::datastore {

namespace {

// The lexical clean of a slash-separated path that begins with "/": runs of
// "/" become one, "." elements go, ".." elements go with the element before
// them (alone right after the root), and a trailing "/" goes unless the
// result is "/". Works on text only, never on the file system.
std::string CleanPath(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size());
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = n;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      // Drop the last element; at the root there is none to drop.
      size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out += '/';
    out += elem;
  }
  return out;
}

std::string Rooted(std::string_view s) {
  std::string p;
  p.reserve(s.size() + 1);
  p += '/';
  p += s;
  return p;
}

}  // namespace

bool IsNormalForm(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  if (s.size() == 1) return true;
  size_t start = 1;
  for (;;) {
    const size_t slash = s.find('/', start);
    const size_t end = slash == std::string_view::npos ? s.size() : slash;
    const std::string_view elem = s.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Key NewKey(std::string_view s) {
  // Most keys a store meets are in normal form already (block keys, listed
  // names, joined children): their clean is their text.
  if (IsNormalForm(s)) return Key(std::string(s));
  return Key(CleanPath(Rooted(s)));
}

void Key::Clean() { text_ = CleanPath(Rooted(text_)); }

std::vector<std::string> Key::List() const {
  const std::vector<std::string_view> parts = Split(std::string_view(text_).substr(1), '/');
  return std::vector<std::string>(parts.begin(), parts.end());
}

std::string Key::BaseNamespace() const { return text_.substr(text_.rfind('/') + 1); }

std::string Key::Name() const { return NamespaceValue(BaseNamespace()); }

Key Key::Child(const Key& k2) const {
  // Both texts are in normal form, so the clean of text + "/" + k2's text is
  // the two texts one after the other, a root key on either side adding
  // nothing: no element is empty, "." or "..", and k2's text begins with "/".
  if (k2.text_.size() == 1) return *this;
  if (text_.size() == 1) return k2;
  std::string joined;
  joined.reserve(text_.size() + k2.text_.size());
  joined += text_;
  joined += k2.text_;
  return Key(std::move(joined));
}

bool Key::IsAncestorOf(const Key& other) const {
  return text_ != other.text_ && other.text_.starts_with(text_);
}

std::string NamespaceValue(std::string_view ns) {
  size_t colon = ns.rfind(':');
  if (colon == std::string_view::npos) return std::string(ns);
  return std::string(ns.substr(colon + 1));
}

}  // namespace vune::datastore
