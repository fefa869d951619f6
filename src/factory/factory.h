// The execution-provider factory record handed to ONNX Runtime.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "bindings/ort_api.h"

namespace korvane_ep {

inline constexpr const char* kDefaultEpName = "KorvaneExecutionProvider";
inline constexpr const char* kEpVendor = "korvane";
inline constexpr uint32_t kEpVendorId = 4203;
inline constexpr const char* kEpVersion = "0.29.6";

struct KorvaneEpFactory {
  OrtEpFactory base;  // read by ONNX Runtime by position; must stay first
  const OrtApi* api;
  const OrtEpApi* ep_api;
  std::string name;
  std::string vendor;
  std::string version;

  // registration_name may be null or empty: the default name is used.
  static KorvaneEpFactory* create(const char* registration_name, const OrtApi* api,
                                  const OrtEpApi* ep_api);
  static KorvaneEpFactory* from(OrtEpFactory* f) { return reinterpret_cast<KorvaneEpFactory*>(f); }
  static const KorvaneEpFactory* from(const OrtEpFactory* f) {
    return reinterpret_cast<const KorvaneEpFactory*>(f);
  }
};

namespace factory {

OrtStatus* get_supported_devices_impl(KorvaneEpFactory* factory,
                                      const OrtHardwareDevice* const* devices, size_t num_devices,
                                      OrtEpDevice** ep_devices, size_t max_ep_devices,
                                      size_t* num_ep_devices);

// A session config entry, absent when unset or unreadable.
std::optional<std::string> session_config_entry(const OrtApi* api, const OrtSessionOptions* options,
                                                const char* key);

// The session options are read for the CPU-fallback switch only.
OrtStatus* create_ep_impl(KorvaneEpFactory* factory, size_t num_devices,
                          const OrtSessionOptions* options, OrtEp** ep);

}  // namespace factory
}  // namespace korvane_ep
