/*
 * Turns trace events into JSON text by appending to one caller-owned string, with no document tree
 * in between. The array writer calls the event writer for each event, which sends its text through
 * the string writer and its arguments through the value writer. The UTF-8 decoder is shared:
 * validation stops at the first bad sequence, while the string writer replaces bad bytes and
 * carries on. Nothing here keeps state between calls.
 */
#include "quillet/chrome.h"

#include <charconv>
#include <cstdint>

namespace quillet::chrome {
namespace {

// The largest uint64_t has 20 digits, so 24 bytes always suffice and the result needs no error
// check. to_chars writes no terminator; r.ptr marks the end.
void write_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and F5 upwards
  // lies past U+10FFFF. Worked case: C3 A9 gives cp = 3, then (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // inside the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Lead bytes alone don't rule these out: E0 80 80 decodes to 0, which is overlong, and ED A0 80
  // to the surrogate 0xD800.
  bool overlong_or_surrogate = n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF));
  bool out_of_range = n == 4 && (cp < 0x10000 || cp > 0x10FFFF);
  return overlong_or_surrogate || out_of_range ? 0 : n;
}

void write_value(std::string& out, const ArgValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    write_string(out, *s);
  } else if (auto* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else {
    write_u64(out, std::get<uint64_t>(v));
  }
}

void write_args(std::string& out, const Args& args) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : args.entries()) {
    if (!first) out += ',';
    first = false;
    write_string(out, key);
    out += ':';
    write_value(out, value);
  }
  out += '}';
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII must be handled before the decoder, which returns 0 for any byte below 0x80.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void write_string(std::string& out, std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Node names come from the model; an invalid byte becomes U+FFFD so
      // the file stays valid JSON.
      size_t n = utf8_sequence(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // Skips a single byte so that decoding resumes at the next one: E2 82 followed by 'A'
        // gives two replacement characters and then the 'A'.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_event(std::string& out, const TraceEvent& e) {
  out += "{\"name\":";
  write_string(out, e.name);
  out += ",\"cat\":";
  write_string(out, e.cat);
  out += ",\"ph\":\"";
  out += phase_letter(e.ph);
  out += "\",\"ts\":";
  write_u64(out, e.ts);
  if (e.dur) {
    out += ",\"dur\":";
    write_u64(out, *e.dur);
  }
  out += ",\"pid\":";
  write_u64(out, e.pid);
  out += ",\"tid\":";
  write_u64(out, e.tid);
  if (e.s) {
    out += ",\"s\":";
    write_string(out, std::string_view(&*e.s, 1));
  }
  // Tests presence, not content: an empty Args still writes "args":{}, while an absent one writes
  // no key.
  if (e.args) {
    out += ",\"args\":";
    write_args(out, *e.args);
  }
  out += '}';
}

std::string to_chrome_json(const std::vector<TraceEvent>& events) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (size_t i = 0; i < events.size(); ++i) {
    if (i != 0) out += ',';
    write_event(out, events[i]);
  }
  out += ']';
  return out;
}

}  // namespace quillet::chrome
