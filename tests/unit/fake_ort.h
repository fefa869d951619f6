// A fake ONNX Runtime API table for unit tests: statuses are real objects,
// every other slot starts empty and tests fill what they need.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "bindings/ort_api.h"

struct OrtStatus {
  OrtErrorCode code;
  std::string message;
};

namespace fake_ort {

inline OrtStatus* create_status(OrtErrorCode code, const char* msg) {
  return new OrtStatus{code, msg != nullptr ? msg : ""};
}
inline OrtErrorCode error_code(const OrtStatus* s) { return s->code; }
inline const char* error_message(const OrtStatus* s) { return s->message.c_str(); }
inline void release_status(OrtStatus* s) { delete s; }

// A zeroed table with the status slots filled.
inline std::unique_ptr<OrtApi> make_api() {
  auto api = std::make_unique<OrtApi>();
  std::memset(api.get(), 0, sizeof(OrtApi));
  api->CreateStatus = create_status;
  api->GetErrorCode = error_code;
  api->GetErrorMessage = error_message;
  api->ReleaseStatus = release_status;
  return api;
}

inline std::unique_ptr<OrtEpApi> make_ep_api() {
  auto api = std::make_unique<OrtEpApi>();
  std::memset(api.get(), 0, sizeof(OrtEpApi));
  return api;
}

// Owns a status returned by the code under test.
struct StatusHolder {
  std::unique_ptr<OrtStatus> s;
  explicit StatusHolder(OrtStatus* p) : s(p) {}
  bool ok() const { return s == nullptr; }
  OrtErrorCode code() const { return s ? s->code : ORT_OK; }
  std::string message() const { return s ? s->message : std::string(); }
};

}  // namespace fake_ort
