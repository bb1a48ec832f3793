// Datastore key cleaning: a key made from any text is in normal form ("/"
// first, no empty, "." or ".." element, no trailing "/" except the root), is
// the lexical clean of "/" and the text, and stays as it is when cleaned
// again; children, lists and names agree with the key's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datastore/key.h"
#include "fuzz/check.h"

namespace ds = vune::datastore;

namespace {

// The lexical clean of "/" + s, element by element.
std::string Clean(std::string_view s) {
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view e = s.substr(i, j - i);
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();
    } else if (!e.empty() && e != ".") {
      elems.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view e : elems) {
    out.push_back('/');
    out.append(e);
  }
  return out.empty() ? "/" : out;
}

void CheckNormal(const std::string& t) {
  FUZZ_CHECK_MSG(!t.empty() && t[0] == '/', t);
  FUZZ_CHECK_MSG(t == "/" || t.back() != '/', t);
  if (t == "/") return;
  size_t i = 1;
  while (i <= t.size()) {
    size_t j = t.find('/', i);
    if (j == std::string::npos) j = t.size();
    std::string_view e = std::string_view(t).substr(i, j - i);
    FUZZ_CHECK_MSG(!e.empty() && e != "." && e != "..", t);
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = FUZZ_INPUT(data, size);
  // A NUL byte, when there is one, splits the input into two keys' texts.
  size_t cut = in.find('\0');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  ds::Key ka = ds::NewKey(a);
  ds::Key kb = ds::NewKey(b);
  for (const ds::Key* k : {&ka, &kb}) CheckNormal(k->String());
  FUZZ_CHECK_MSG(ka.String() == Clean(a), std::string(a) + " -> " + ka.String());
  FUZZ_CHECK_MSG(kb.String() == Clean(b), std::string(b) + " -> " + kb.String());

  // Cleaning is idempotent, by NewKey and by Clean alike.
  FUZZ_CHECK(ds::NewKey(ka.String()) == ka);
  ds::Key again = ka;
  again.Clean();
  FUZZ_CHECK(again == ka);

  // A child is the clean of both texts joined.
  ds::Key child = ka.Child(kb);
  CheckNormal(child.String());
  FUZZ_CHECK_MSG(child == ds::NewKey(ka.String() + "/" + kb.String()),
                 ka.String() + " + " + kb.String() + " -> " + child.String());

  // Ancestry is a text-prefix test between different keys.
  bool prefix = child.String().compare(0, ka.String().size(), ka.String()) == 0;
  FUZZ_CHECK(ka.IsAncestorOf(child) == (prefix && child != ka));
  FUZZ_CHECK(!ka.IsAncestorOf(ka));

  // The list is the text split at "/", without the piece before the first.
  std::vector<std::string> list = ka.List();
  std::string joined;
  for (const std::string& e : list) joined += "/" + e;
  FUZZ_CHECK(!list.empty() && joined == (ka.String() == "/" ? "/" : ka.String()));
  FUZZ_CHECK(ka.BaseNamespace() == list.back());
  FUZZ_CHECK(ka.Name() == ds::NamespaceValue(list.back()));
  size_t colon = list.back().rfind(':');
  FUZZ_CHECK(ka.Name() == (colon == std::string::npos ? list.back() : list.back().substr(colon + 1)));
  return 0;
}
