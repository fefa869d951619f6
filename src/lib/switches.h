// Environment switches and the decimal numbers some of them hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane_ep {

// The variable is present and its value is neither empty nor exactly "0".
bool env_switch_set(const char* name);

// An unsigned 64-bit decimal number with an optional leading "+": digits only,
// at least one, no overflow; nothing otherwise.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// The variable's value as parse_decimal_u64 reads it; none when it is absent
// or not such a number.
std::optional<uint64_t> env_decimal_u64(const char* name);

}  // namespace korvane_ep
