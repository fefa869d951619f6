#include "lib/switches.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace korvane_ep {

bool env_switch_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<uint64_t> env_decimal_u64(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return parse_decimal_u64(v);
}

}  // namespace korvane_ep
