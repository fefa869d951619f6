// The text of a failure caught as an exception.
#pragma once

#include <exception>
#include <string>

namespace korvane_ep {

// The message of a caught failure: its text, or a fixed text when it has none.
std::string panic_payload_message(const std::exception_ptr& payload);

}  // namespace korvane_ep
