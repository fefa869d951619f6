// The library's two exported entry points.
#pragma once

#include "bindings/ort_api.h"

extern "C" {
__attribute__((visibility("default"))) OrtStatus* CreateEpFactories(
    const char* registration_name, const OrtApiBase* api_base, const OrtLogger* default_logger,
    OrtEpFactory** factories, size_t max_factories, size_t* num_factories);
__attribute__((visibility("default"))) OrtStatus* ReleaseEpFactory(OrtEpFactory* factory);
}

namespace korvane_ep {
// The body of CreateEpFactories, callable from tests.
OrtStatus* create_ep_factories(const char* registration_name, const OrtApiBase* api_base,
                               OrtEpFactory** factories, size_t max_factories,
                               size_t* num_factories);
OrtStatus* release_ep_factory(OrtEpFactory* factory);
}  // namespace korvane_ep
