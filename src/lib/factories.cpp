/*
 * Builds the one factory handed to ONNX Runtime and destroys it again. Creation clears the
 * outputs, finds an API table able to make statuses, then enters a guarded body that starts
 * logging, BLAS threads and the MLX cache before it checks the API and allocates. Failures in that
 * body leave as a returned status or as a thrown string.
 */
#include "bindings/blas.h"
#include "bindings/mlx_cache.h"
#include "ep/guard.h"
#include "factory/factory.h"
#include "lib/entry.h"
#include "logging/logger.h"

namespace korvane_ep {

OrtStatus* create_ep_factories(const char* registration_name, const OrtApiBase* api_base,
                               OrtEpFactory** factories, size_t max_factories,
                               size_t* num_factories) {
  // The count is settled before anything can fail.
  if (num_factories != nullptr) *num_factories = 0;
  if (factories != nullptr && max_factories > 0) factories[0] = nullptr;
  const OrtApi* report_api = nullptr;
  if (api_base != nullptr && api_base->GetApi != nullptr) {
    report_api = api_base->GetApi(kOrtApiVersion);
    // An older runtime answers null for a version it does not know; version 1 is tried so the
    // mismatch can still be reported.
    if (report_api == nullptr) report_api = api_base->GetApi(1);
  }
  // Without a table that can make a status, no failure could ever be
  // reported: nothing is started.
  if (report_api == nullptr || report_api->CreateStatus == nullptr) return nullptr;
  keep_spare_status(report_api);

  return guard_ffi_status(report_api, "CreateEpFactories", [&]() -> OrtStatus* {
    // Logging starts first: the level is Off until init has run, so a warning logged by the next
    // two calls would otherwise be dropped.
    logging::init();
    blas::configure_threads();
    mlx_cache::configure();
    const OrtApi* api = api_base->GetApi(kOrtApiVersion);
    if (api == nullptr) {
      const OrtApi* v1 = api_base->GetApi(1);
      if (v1 == nullptr) throw std::string("ONNX Runtime offers no API table");
      return make_status(
          v1, ORT_INVALID_ARGUMENT,
          "KorvaneExecutionProvider requires ONNX Runtime with ORT_API_VERSION >= 29");
    }
    auto get_ep_api = require_slot(api->GetEpApi, "GetEpApi");
    if (!get_ep_api.ok()) return make_status(api, ORT_EP_FAIL, get_ep_api.error());
    const OrtEpApi* ep_api = (*get_ep_api)();
    if (ep_api == nullptr) throw std::string("ONNX Runtime offers no execution-provider API table");
    if (max_factories == 0) {
      return make_status(api, ORT_INVALID_ARGUMENT,
                         "KorvaneExecutionProvider needs room for one OrtEpFactory");
    }
    if (factories == nullptr || num_factories == nullptr) {
      throw std::string("CreateEpFactories was given no factory array or count");
    }
    // base is the first member, so its address is the factory's own and release_ep_factory can
    // cast it back. The caller owns the object until then.
    factories[0] = &KorvaneEpFactory::create(registration_name, api, ep_api)->base;
    *num_factories = 1;
    return nullptr;
  });
}

OrtStatus* release_ep_factory(OrtEpFactory* factory) {
  // A null factory does nothing here, since delete ignores null.
  delete KorvaneEpFactory::from(factory);
  return nullptr;
}

}  // namespace korvane_ep
