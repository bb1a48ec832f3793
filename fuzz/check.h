// What every fuzz target shares: the check that stops the run when a decoder
// breaks one of its promises, and small helpers to show the bytes involved.
#ifndef VUNE_FUZZ_CHECK_H_
#define VUNE_FUZZ_CHECK_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vune::fuzz {

// Lower-case hexadecimal of bytes, for the message of a failed check.
inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

[[noreturn]] inline void Broken(const char* file, int line, const char* what,
                                const std::string& detail) {
  std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace vune::fuzz

// Stops the run (the fuzzer keeps the input) when cond is false.
#define FUZZ_CHECK(cond) FUZZ_CHECK_MSG(cond, std::string())
// The same, printing detail (a std::string) under the failed condition.
#define FUZZ_CHECK_MSG(cond, detail)                                  \
  do {                                                                \
    if (!(cond)) ::vune::fuzz::Broken(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// The input of a target as bytes.
#define FUZZ_INPUT(data, size) std::string_view(reinterpret_cast<const char*>(data), (size))

#endif  // VUNE_FUZZ_CHECK_H_
