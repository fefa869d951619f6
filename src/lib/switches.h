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

// The variable's value as parse_decimal_u64 reads it; none when it is absent
// or not such a number.
std::optional<uint64_t> env_decimal_u64(const char* name);

}  // namespace korvane_ep
