// The boundary that keeps every failure escaping a host callback from
// unwinding into ONNX Runtime.
#pragma once

#include <exception>
#include <string>

#include "bindings/ort_api.h"
#include "bindings/slot.h"
#include "lib/panic.h"

namespace korvane_ep {

// Keeps one EP_FAIL status made through api for a failure that cannot build
// its own; made at library entry, refilled whenever a status is built.
void keep_spare_status(const OrtApi* api) noexcept;

// Logs the caught failure and turns it into an EP_FAIL status: its own text,
// a fixed text when building that throws, or the kept spare status when no
// table is at hand.
OrtStatus* recover_from_panic(const OrtApi* api, const char* callback,
                              const std::exception_ptr& payload) noexcept;

// Runs body; returns its status, or the EP_FAIL status of anything it throws.
template <typename Body>
OrtStatus* guard_ffi_status(const OrtApi* api, const char* callback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return recover_from_panic(api, callback, std::current_exception());
  }
}

// Makes a status through the table; checks the slot first.
OrtStatus* make_status(const OrtApi* api, OrtErrorCode code, const std::string& text);

}  // namespace korvane_ep
