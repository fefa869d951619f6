// Environment switches and the decimal numbers some of them hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane_ep {

// The value of an environment variable, or null when it is absent. Every
// read of the environment goes through here.
const char* env_value(const char* name);

// The on/off rule of the switches: the variable is present and its value is
// neither empty nor exactly "0".
bool env_switch_set(const char* name);
// The variable is present, with any value, even empty.
bool env_present(const char* name);
// The value is exactly "1".
bool env_is_one(const char* name);

// An unsigned 64-bit decimal number with an optional leading "+": digits only,
// at least one, no overflow; nothing otherwise.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// The variable's value as parse_decimal_u64 reads it when it is at least min;
// none when it is absent. A present value that is not such a number (blank,
// signed, with a unit or exponent, past 2^64 - 1, below min) gives none too,
// and is reported by warn_malformed_switch with `expected`.
std::optional<uint64_t> env_decimal_u64(const char* name, const char* expected, uint64_t min = 0);

// Logs a Warning, once per variable and value: "{name}=\"{value}\" is not
// {expected}; {outcome}", the value escaped and clipped.
void warn_malformed_switch(const char* name, std::string_view value, const char* expected,
                           const char* outcome = "the default applies");

// Forgets which values were reported (for tests).
void forget_switch_warnings();

}  // namespace korvane_ep
