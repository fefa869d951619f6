// Text handed over by ONNX Runtime: UTF-8 checks and lossy decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_ep {

// The n bytes at data are valid UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid_utf8(const char* data, size_t n);

// The n bytes at data with every invalid UTF-8 byte replaced by U+FFFD.
std::string lossy_utf8(const char* data, size_t n);

// text cut to at most max_bytes, never inside a UTF-8 sequence; a cut text
// ends with "…" (counted in max_bytes, which must be at least 3).
std::string clip_text(std::string text, size_t max_bytes);

// Turns a C string from ONNX Runtime into owned text, invalid UTF-8 replaced
// by U+FFFD; null gives the empty text.
std::string ort_text(const char* s);

// text, or fixed when text holds a NUL and so cannot pass as a C string.
std::string_view text_or_fixed(std::string_view text, std::string_view fixed);

// A shape as claim messages print it: "[2, -1, 3]".
std::string format_shape(const std::vector<int64_t>& shape);

// How quoted_text writes a NUL byte: \0, or \u{0} like other control bytes.
enum class NulEscape : uint8_t { Zero, CodePoint };
// A text in double quotes with quotes, backslashes and control bytes escaped,
// so odd bytes stay visible in messages.
std::string quoted_text(std::string_view text, NulEscape nul);

}  // namespace korvane_ep
