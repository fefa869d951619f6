/*
 * Turns a captured exception into text by rethrowing it and matching its type; a null pointer,
 * null text or any other type gets the fixed text.
 */
#include "lib/panic.h"

namespace korvane_ep {

std::string panic_payload_message(const std::exception_ptr& payload) {
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    if (text != nullptr) return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
  }
  return "unrecoverable panic (non-string payload)";
}

}  // namespace korvane_ep
