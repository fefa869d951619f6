// Text handed over by ONNX Runtime: UTF-8 checks and lossy decoding.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace korvane_ep
