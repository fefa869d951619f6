// The check every call through the ONNX Runtime table makes first: a slot
// the table lacks is a failure, never a call through null.
#pragma once

#include <string>
#include <utility>

#include "bindings/ort_api.h"
#include "lib/result.h"

namespace korvane_ep {

// "ONNX Runtime API slot {name} is missing". Out of line: g++ 12 inlines the
// concatenation into every caller and warns of a memcpy past the string's
// inline buffer there (-Warray-bounds), a false positive.
Failure missing_slot(const char* name);

// The host-table slot, or the missing-slot failure.
template <typename Fn>
Result<Fn> require_slot(Fn fn, const char* name) {
  if (fn == nullptr) return missing_slot(name);
  return fn;
}

// Releases a failing status; true when there was one. Without a release
// slot the status is left to the host.
inline bool release_failed(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return false;
  if (api->ReleaseStatus != nullptr) api->ReleaseStatus(status);
  return true;
}

// Calls a slot that answers with a status, releasing a failing one: true
// when the slot is there and succeeded.
template <typename Fn, typename... Args>
bool call_ok(const OrtApi* api, Fn fn, const char* name, Args&&... args) {
  auto slot = require_slot(fn, name);
  return slot.ok() && !release_failed(api, (*slot)(std::forward<Args>(args)...));
}

// Calls a release slot; one the table lacks leaves the object to the host.
template <typename Fn, typename... Args>
void call_release(Fn fn, Args&&... args) {
  if (fn != nullptr) fn(std::forward<Args>(args)...);
}

}  // namespace korvane_ep
