/*
 * Implements the callback table through which ONNX Runtime finds a device for this execution
 * provider and creates and releases instances of it. KorvaneEpFactory::create fills the table and
 * stores the two API pointers; callbacks that need the factory recover it from the OrtEpFactory
 * pointer they receive. get_supported_devices and create_ep run their _impl functions inside
 * guard_ffi_status and report failures as an OrtStatus, with null meaning success. The allocator,
 * data-transfer and sync-stream callbacks succeed without providing an object.
 */
#include "factory/factory.h"

#include <algorithm>
#include <cstddef>

#include "ep/ep.h"
#include "bindings/slot.h"
#include "ep/guard.h"
#include "logging/logger.h"
#include "trace/tracer.h"

namespace korvane_ep {

// With base first, the OrtEpFactory pointer that the callbacks get has the same address as the
// whole factory.
static_assert(offsetof(KorvaneEpFactory, base) == 0);

namespace factory {
namespace {

// The three string getters return pointers into the factory's own strings, so the results last
// only as long as the factory lives and those strings stay unchanged.
const char* get_name(const OrtEpFactory* f) { return KorvaneEpFactory::from(f)->name.c_str(); }
const char* get_vendor(const OrtEpFactory* f) { return KorvaneEpFactory::from(f)->vendor.c_str(); }
const char* get_version(const OrtEpFactory* f) {
  return KorvaneEpFactory::from(f)->version.c_str();
}
uint32_t get_vendor_id(const OrtEpFactory*) { return kEpVendorId; }
bool is_stream_aware(const OrtEpFactory*) { return false; }

OrtStatus* get_supported_devices(OrtEpFactory* f, const OrtHardwareDevice* const* devices,
                                 size_t num_devices, OrtEpDevice** ep_devices,
                                 size_t max_ep_devices, size_t* num_ep_devices) {
  auto* factory = KorvaneEpFactory::from(f);
  return guard_ffi_status(factory->api, "get_supported_devices", [&] {
    return get_supported_devices_impl(factory, devices, num_devices, ep_devices, max_ep_devices,
                                      num_ep_devices);
  });
}

OrtStatus* create_ep(OrtEpFactory* f, const OrtHardwareDevice* const*,
                     const OrtKeyValuePairs* const*, size_t num_devices,
                     const OrtSessionOptions* options, const OrtLogger*, OrtEp** ep) {
  auto* factory = KorvaneEpFactory::from(f);
  return guard_ffi_status(factory->api, "create_ep",
                          [&] { return create_ep_impl(factory, num_devices, options, ep); });
}

void release_ep(OrtEpFactory*, OrtEp* ep) { KorvaneEp::destroy(KorvaneEp::from(ep)); }

// The allocator and sync-stream stubs: the out value is set to null, success.
template <typename Target, typename Out>
OrtStatus* create_allocator(OrtEpFactory*, Target, const OrtKeyValuePairs*, Out** out) {
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

void release_allocator(OrtEpFactory*, OrtAllocator*) {}

OrtStatus* create_data_transfer(OrtEpFactory*, OrtDataTransferImpl** out) {
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

}  // namespace

// Offers at most one device: the first GPU in the list, or the first CPU when there is no GPU. For
// the list CPU, GPU, GPU it picks the second entry.
OrtStatus* get_supported_devices_impl(KorvaneEpFactory* factory,
                                      const OrtHardwareDevice* const* devices, size_t num_devices,
                                      OrtEpDevice** ep_devices, size_t max_ep_devices,
                                      size_t* num_ep_devices) {
  *num_ep_devices = 0;
  auto type_slot = require_slot(factory->api->HardwareDevice_Type, "HardwareDevice_Type");
  if (!type_slot.ok()) return make_status(factory->api, ORT_EP_FAIL, type_slot.error());
  auto device_type = *type_slot;
  const OrtHardwareDevice* gpu = nullptr;
  const OrtHardwareDevice* cpu = nullptr;
  for (size_t i = 0; i < num_devices; ++i) {
    OrtHardwareDeviceType type = device_type(devices[i]);
    if (type == OrtHardwareDeviceType_GPU && gpu == nullptr) gpu = devices[i];
    if (type == OrtHardwareDeviceType_CPU && cpu == nullptr) cpu = devices[i];
  }
  const OrtHardwareDevice* chosen = gpu != nullptr ? gpu : cpu;
  // Finding no usable device is not an error: the call succeeds with the count still at 0.
  if (max_ep_devices == 0 || chosen == nullptr) return nullptr;

  OrtEpDevice* ep_device = nullptr;
  auto create_device = require_slot(factory->ep_api->CreateEpDevice, "CreateEpDevice");
  if (!create_device.ok()) return make_status(factory->api, ORT_EP_FAIL, create_device.error());
  if (OrtStatus* status = (*create_device)(&factory->base, chosen, nullptr, nullptr, &ep_device)) {
    return status;
  }
  ep_devices[0] = ep_device;
  *num_ep_devices = 1;
  if (trace::MlxTracer::global().tracing_or_verbose()) {
    logging::info("GetSupportedDevices: bound to {} device", gpu != nullptr ? "GPU" : "CPU");
  }
  return nullptr;
}

// Reads one session setting in three steps: whether it exists, how long it is, then its text. A
// null options pointer, a missing key and a failed call all give nullopt, so callers cannot tell
// them apart.
std::optional<std::string> session_config_entry(const OrtApi* api, const OrtSessionOptions* options,
                                                const char* key) {
  if (options == nullptr) return std::nullopt;
  int has = 0;
  if (!call_ok(api, api->HasSessionConfigEntry, "HasSessionConfigEntry", options, key, &has) ||
      has == 0) {
    return std::nullopt;
  }
  size_t size = 0;
  // With a null buffer the call reports the needed size, terminator included.
  if (!call_ok(api, api->GetSessionConfigEntry, "GetSessionConfigEntry", options, key, nullptr,
               &size) ||
      size == 0) {
    return std::nullopt;
  }
  std::string value(size, '\0');
  if (!call_ok(api, api->GetSessionConfigEntry, "GetSessionConfigEntry", options, key, value.data(),
               &size)) {
    return std::nullopt;
  }
  // For the value "1" the size is 2, and cutting the last character leaves a one-character string;
  // with the terminator left in, the comparison in create_ep_impl would fail.
  value.resize(std::min(size, value.size()) - 1);  // the NUL
  return value;
}

OrtStatus* create_ep_impl(KorvaneEpFactory* factory, size_t num_devices,
                          const OrtSessionOptions* options, OrtEp** ep) {
  *ep = nullptr;
  if (num_devices != 1) {
    return make_status(factory->api, ORT_INVALID_ARGUMENT,
                       "KorvaneExecutionProvider expects exactly one device");
  }
  KorvaneEp* created = KorvaneEp::create(factory->api, factory->ep_api, factory->name);
  // An empty optional does not equal a string, so the flag is set only when the entry reads
  // exactly "1"; an absent entry or the text "true" leaves it false.
  created->no_cpu_fallback =
      session_config_entry(factory->api, options, "session.disable_cpu_ep_fallback") == "1";
  *ep = &created->base;
  return nullptr;
}

}  // namespace factory

// The caller receives a heap object to own. The API pointers are stored as given and must stay
// valid while the callbacks use them.
KorvaneEpFactory* KorvaneEpFactory::create(const char* registration_name, const OrtApi* api,
                                           const OrtEpApi* ep_api) {
  auto* f = new KorvaneEpFactory{};
  f->base.ort_version_supported = kOrtApiVersion;
  f->base.GetName = factory::get_name;
  f->base.GetVendor = factory::get_vendor;
  f->base.GetSupportedDevices = factory::get_supported_devices;
  f->base.CreateEp = factory::create_ep;
  f->base.ReleaseEp = factory::release_ep;
  f->base.GetVendorId = factory::get_vendor_id;
  f->base.GetVersion = factory::get_version;
  // The same stub serves here and for CreateSyncStreamForDevice; the template arguments supply the
  // two different signatures.
  f->base.CreateAllocator = factory::create_allocator<const OrtMemoryInfo*, OrtAllocator>;
  f->base.ReleaseAllocator = factory::release_allocator;
  f->base.CreateDataTransfer = factory::create_data_transfer;
  f->base.IsStreamAware = factory::is_stream_aware;
  f->base.CreateSyncStreamForDevice =
      factory::create_allocator<const OrtMemoryDevice*, OrtSyncStreamImpl>;
  f->api = api;
  f->ep_api = ep_api;
  // A null or empty registration name falls back to kDefaultEpName; checking for null first keeps
  // the index from reading through it.
  bool named = registration_name != nullptr && registration_name[0] != '\0';
  f->name = named ? registration_name : kDefaultEpName;
  f->vendor = kEpVendor;
  f->version = kEpVersion;
  return f;
}

}  // namespace korvane_ep
