/*
 * Reads environment variables and turns their text into switches or numbers. A number that does
 * not parse or lies below its minimum goes to the warning path, which remembers each variable and
 * value under a mutex so that a repeat stays silent.
 */
#include "lib/switches.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.h"

namespace korvane_ep {
namespace {

// Printable ASCII as it is, every other byte as \xNN; at most 80 bytes shown.
std::string shown_value(std::string_view value) {
  constexpr size_t kShown = 80;
  std::string out;
  for (unsigned char c : value.substr(0, kShown)) {
    // Quote and backslash are escaped too, so the value cannot be confused with the quotes printed
    // around it; a newline shows as \x0a.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (value.size() > kShown) out += fmt::format("... ({} bytes)", value.size());
  return out;
}

// The (variable, value) pairs reported so far.
std::mutex g_told_lock;
std::set<std::pair<std::string, std::string>> g_told;

}  // namespace

const char* env_value(const char* name) { return std::getenv(name); }

bool env_switch_set(const char* name) {
  const char* v = env_value(name);
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

bool env_present(const char* name) { return env_value(name) != nullptr; }

bool env_is_one(const char* name) {
  const char* v = env_value(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  // Only one sign is removed: "+5" gives 5, while "+" and "++5" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the next line cannot wrap. With n = 1844674407370955161, digit
    // 5 passes because (kMax - 5) / 10 equals n, and digit 6 is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<uint64_t> env_decimal_u64(const char* name, const char* expected, uint64_t min) {
  const char* v = env_value(name);
  if (v == nullptr) return std::nullopt;
  auto n = parse_decimal_u64(v);
  if (n && *n >= min) return n;
  warn_malformed_switch(name, v, expected);
  return std::nullopt;
}

void warn_malformed_switch(const char* name, std::string_view value, const char* expected,
                           const char* outcome) {
  // Leaves before the pair is recorded, so a value met while warnings are off can still be
  // reported later.
  if (!logging::enabled(logging::Level::Warn)) return;
  {
    std::lock_guard<std::mutex> hold(g_told_lock);
    if (!g_told.emplace(name, std::string(value)).second) return;
  }
  logging::warn("{}=\"{}\" is not {}; {}", name, shown_value(value), expected, outcome);
}

void forget_switch_warnings() {
  std::lock_guard<std::mutex> hold(g_told_lock);
  g_told.clear();
}

}  // namespace korvane_ep
