/*
 * Merges JSON objects, carries them in a context and formats times as UTC text. DeepMerge uses
 * Metadatify to tell maps from other values and calls itself where both sides hold a map. The
 * context functions share one key address, so a value stored under another key is not found.
 */
#include "log/metadata.h"

#include <cstdio>

namespace vune::log {

namespace {
// The key of the context metadata: its address is known to this file alone.
constexpr char kMetadataKey = 0;
}  // namespace

Metadata DeepMerge(const Metadata& b, const Metadata& a) {
  Metadata out;
  // An input that is not an object, such as null, counts as empty.
  if (b.fields.is_object()) out.fields = b.fields;
  if (!a.fields.is_object()) return out;
  for (const auto& [k, v] : a.fields.items()) {
    Result<Metadata> vm = Metadatify(v);
    auto it = out.fields.find(k);
    if (!vm.ok() || it == out.fields.end()) {
      out.fields[k] = v;
      continue;
    }
    Result<Metadata> existing = Metadatify(*it);
    if (!existing.ok()) {
      *it = v;
      continue;
    }
    *it = DeepMerge(*existing, *vm).fields;
  }
  return out;
}

Result<Metadata> Metadatify(const nlohmann::json& value) {
  if (!value.is_object()) return Error::New("is not a map");
  Metadata m;
  m.fields = value;
  return m;
}

Result<Metadata> MetadataFromContext(const chan::ContextPtr& ctx) {
  if (ctx != nullptr) {
    if (const std::any* v = ctx->Value(&kMetadataKey)) {
      // The pointer form of any_cast returns null for another type instead of throwing.
      if (const Metadata* m = std::any_cast<Metadata>(v)) return *m;
    }
  }
  return Error::New("context contains no metadata");
}

chan::ContextPtr ContextWithMetadataForTest(chan::ContextPtr parent, Metadata m) {
  return chan::WithValue(std::move(parent), &kMetadataKey, std::move(m));
}

std::string FormatRFC3339(const struct timespec& t) {
  struct tm tm;
  gmtime_r(&t.tv_sec, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (t.tv_nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", t.tv_nsec);
    // With nanoseconds from 1 to 999999999 some digit is nonzero, so the trimming stops before the
    // point: ".120000000" ends as ".12".
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out.push_back('Z');
  return out;
}

}  // namespace vune::log
