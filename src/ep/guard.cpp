#include "ep/guard.h"

#include <atomic>
#include <stdexcept>

#include "logging/logger.h"
#include "registry/text.h"

namespace korvane_ep {

namespace {

std::atomic<OrtStatus*> g_spare{nullptr};

constexpr const char* kFixedText = "korvane: recovered from a panic";

}  // namespace

OrtStatus* make_status(const OrtApi* api, OrtErrorCode code, const std::string& text) {
  auto create = require_slot(api->CreateStatus, "CreateStatus");
  // Without the slot the failure goes out as the spare status, never as success.
  if (!create.ok()) return g_spare.exchange(nullptr);
  return (*create)(code, text.c_str());
}

void keep_spare_status(const OrtApi* api) noexcept {
  if (api == nullptr || api->CreateStatus == nullptr || g_spare.load() != nullptr) return;
  OrtStatus* st = api->CreateStatus(ORT_EP_FAIL, kFixedText);
  OrtStatus* empty = nullptr;
  if (st != nullptr && !g_spare.compare_exchange_strong(empty, st) && api->ReleaseStatus) {
    api->ReleaseStatus(st);
  }
}

OrtStatus* recover_from_panic(const OrtApi* api, const char* callback,
                              const std::exception_ptr& payload) noexcept {
  std::string message;
  try {
    message = panic_payload_message(payload);
    logging::error(
        "caught a panic in {}: {} — returning EP_FAIL; ORT will fall back to the CPU EP (host "
        "process protected).",
        callback, message);
  } catch (...) {
  }
  if (api != nullptr && api->CreateStatus != nullptr) {
    keep_spare_status(api);
    try {
      std::string text = fmt::format(
          "korvane: recovered from a panic in {}: {} (host protected); the operation failed",
          callback, message);
      text = std::string(text_or_fixed(text, kFixedText));
      if (OrtStatus* st = api->CreateStatus(ORT_EP_FAIL, text.c_str())) return st;
    } catch (...) {
    }
    if (OrtStatus* st = api->CreateStatus(ORT_EP_FAIL, kFixedText)) return st;
  }
  // No status can be built here: hand out the one kept for this case, so the
  // failure is never read as success.
  return g_spare.exchange(nullptr);
}

}  // namespace korvane_ep
