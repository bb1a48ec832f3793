#include "datastore/key.h"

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

// True when s is in normal form already, so that its clean is s itself:
// "/" alone, or "/" followed by elements that are neither empty, "." nor
// "..", without a trailing "/". Most keys a store meets are: block keys,
// listed names, joined children.
bool IsClean(std::string_view s) {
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

}  // namespace

Key NewKey(std::string_view s) {
  if (IsClean(s)) return Key(std::string(s));
  return Key(CleanPath(Rooted(s)));
}

void Key::Clean() { text_ = CleanPath(Rooted(text_)); }

std::vector<std::string> Key::List() const {
  std::vector<std::string> parts;
  size_t start = 1;
  for (;;) {
    size_t slash = text_.find('/', start);
    if (slash == std::string::npos) {
      parts.emplace_back(text_.substr(start));
      return parts;
    }
    parts.emplace_back(text_.substr(start, slash - start));
    start = slash + 1;
  }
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
