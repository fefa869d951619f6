#include "ep/guard.h"

#include <stdexcept>

#include "logging/logger.h"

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

OrtStatus* make_status(const OrtApi* api, OrtErrorCode code, const std::string& text) {
  return require_slot(api->CreateStatus, "CreateStatus")(code, text.c_str());
}

OrtStatus* recover_from_panic(const OrtApi* api, const char* callback,
                              const std::exception_ptr& payload) noexcept {
  try {
    std::string message = panic_payload_message(payload);
    logging::error(
        "caught a panic in {}: {} — returning EP_FAIL; ORT will fall back to the CPU EP (host "
        "process protected).",
        callback, message);
    if (api == nullptr || api->CreateStatus == nullptr) return nullptr;
    std::string text = fmt::format(
        "korvane: recovered from a panic in {}: {} (host protected); the operation failed",
        callback, message);
    if (text.find('\0') != std::string::npos) text = "korvane: recovered from a panic";
    return api->CreateStatus(ORT_EP_FAIL, text.c_str());
  } catch (...) {
    return nullptr;
  }
}

}  // namespace korvane_ep
