/*
 * Makes text fit for messages: checks or repairs UTF-8, shortens it, and formats shapes and quoted
 * strings. Validation and repair share one decoder that measures a single sequence at a time, so
 * they agree on what is valid.
 */
#include "registry/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace korvane_ep {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_sequence_length(const unsigned char* s, size_t n, size_t i) {
  // The lead byte gives the length and top bits, and each later byte adds six. E2 80 A6 starts at
  // 0x2, becomes 0x80, then 0x2026.
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which would otherwise read past the end on a truncated sequence.
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  return len;
}

}  // namespace

bool valid_utf8(const char* data, size_t n) {
  auto* s = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n;) {
    size_t len = utf8_sequence_length(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(const char* data, size_t n) {
  auto* s = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    size_t len = utf8_sequence_length(s, n, i);
    if (len == 0) {
      // Replaces one bad byte and retries at the next, so a valid character right after it
      // survives. Output can outgrow n, at three bytes per bad one.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(data + i, len);
    i += len;
  }
  return out;
}

std::string ort_text(const char* s) {
  if (s == nullptr) return {};
  return lossy_utf8(s, std::strlen(s));
}

std::string clip_text(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  static constexpr char kEllipsis[] = "\u2026";
  // Needs max_bytes of at least 3, as the subtraction is unsigned. With 10, cut starts at 7; if
  // byte 7 continues a character begun at 6, cut drops to 6 and the result has 9 bytes.
  size_t cut = max_bytes - (sizeof(kEllipsis) - 1);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + kEllipsis;
}

std::string_view text_or_fixed(std::string_view text, std::string_view fixed) {
  return text.find('\0') == std::string_view::npos ? text : fixed;
}

std::string format_shape(const std::vector<int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::string quoted_text(std::string_view text, NulEscape nul) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == '\0' && nul == NulEscape::Zero) {
          out += "\\0";
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvane_ep
