#include "base/any_text.h"

#include <mutex>
#include <unordered_map>

#include "base/no_destructor.h"

namespace vune {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::type_index, AnyTextFn> fns;  // guarded by mu
};

Registry& TheRegistry() {
  static NoDestructor<Registry> r;
  return *r;
}

}  // namespace

void RegisterAnyText(std::type_index type, AnyTextFn fn) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.fns.insert_or_assign(type, fn);
}

std::optional<std::string> AnyText(const std::any& value) {
  if (!value.has_value()) return std::nullopt;
  AnyTextFn fn = nullptr;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.fns.find(std::type_index(value.type()));
    if (it == r.fns.end()) return std::nullopt;
    fn = it->second;
  }
  // Called outside the lock: a text form may itself render values.
  return fn(value);
}

}  // namespace vune
