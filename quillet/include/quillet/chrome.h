// Chrome-trace JSON serialisation: compact, keys in a fixed order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillet/event.h"

namespace quillet::chrome {

// The events as one JSON array, in the given order ("[]" when empty).
std::string to_chrome_json(const std::vector<TraceEvent>& events);

// Appends one event object.
void write_event(std::string& out, const TraceEvent& event);

// True when the text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// Appends a JSON string literal: only what JSON requires is escaped.
void write_string(std::string& out, std::string_view text);

}  // namespace quillet::chrome
