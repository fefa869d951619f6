// Placeholder claiming: every node stays with ONNX Runtime until the
// claiming and compile paths exist.
#include "ep/ep.h"
#include "ep/guard.h"

namespace korvane_ep::ep {

OrtStatus* get_capability_impl(KorvaneEp*, const OrtGraph*, OrtEpGraphSupportInfo*) {
  return nullptr;
}

OrtStatus* compile_impl(KorvaneEp* ep, const OrtGraph**, const OrtNode**, size_t,
                        OrtNodeComputeInfo**, OrtNode**) {
  return make_status(ep->api, ORT_EP_FAIL, "korvane: nothing to compile");
}

void release_node_compute_info(OrtNodeComputeInfo*) {}

}  // namespace korvane_ep::ep
