/*
 * Reads and writes one entry of a nested configuration map by its dotted key. Both operations
 * split the key and walk one map level per part; the setter also creates the levels it lacks, and
 * failures name the parts walked so far.
 */
#include "repo/common/common.h"

#include <string>
#include <utility>
#include <vector>

#include "base/split.h"

namespace vune::common {

namespace {

// The first n parts joined with ".".
std::string Prefix(const std::vector<std::string_view>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

Error NotAMap(const std::vector<std::string_view>& parts, size_t i) {
  return Error::Format("%s key is not a map", Prefix(parts, i).c_str());
}

}  // namespace

Result<config::Value> MapGetKV(const config::Map& m, std::string_view key) {
  std::vector<std::string_view> parts = Split(key, '.');
  const config::Map* current = &m;
  const config::Value* value = nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The first part is looked up in m itself; later parts need the value found before them to be
    // a map.
    if (value) {
      if (!value->is_map()) return NotAMap(parts, i);
      current = &value->as_map();
    }
    auto it = current->find(parts[i]);
    if (it == current->end()) {
      return Error::Format("%s key has no attributes", Prefix(parts, i).c_str());
    }
    value = &it->second;
  }
  return *value;
}

Error MapSetKV(config::Map* m, std::string_view key, config::Value value) {
  std::vector<std::string_view> parts = Split(key, '.');
  config::Map* current = m;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == parts.size() - 1) {
      current->insert_or_assign(std::string(parts[i]), std::move(value));
      return Error();
    }
    auto it = current->find(parts[i]);
    if (it == current->end()) {
      it = current->emplace(std::string(parts[i]), config::Value(config::Map{})).first;
    } else if (it->second.is_null()) {
      it->second = config::Value(config::Map{});
    }
    // Checked right after the lookup, hence i + 1: with a string at "a.b", setting "a.b.c" stops
    // at i = 1 and names "a.b", as MapGetKV does at i = 2.
    if (!it->second.is_map()) return NotAMap(parts, i + 1);
    current = &it->second.as_map();
  }
  return Error();
}

}  // namespace vune::common
