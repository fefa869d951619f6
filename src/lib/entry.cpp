/*
 * Exports the two C symbols ONNX Runtime looks up in a provider library and forwards each to its
 * namespaced body; the default logger argument is dropped here.
 */
#include "lib/entry.h"

extern "C" OrtStatus* CreateEpFactories(const char* registration_name, const OrtApiBase* api_base,
                                        const OrtLogger*, OrtEpFactory** factories,
                                        size_t max_factories, size_t* num_factories) {
  return korvane_ep::create_ep_factories(registration_name, api_base, factories, max_factories,
                                         num_factories);
}

extern "C" OrtStatus* ReleaseEpFactory(OrtEpFactory* factory) {
  return korvane_ep::release_ep_factory(factory);
}
