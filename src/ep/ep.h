// The execution-provider record handed to ONNX Runtime.
#pragma once

#include <string>

#include "bindings/mlx.h"
#include "bindings/ort_api.h"

namespace korvane_ep {

struct KorvaneEp {
  OrtEp base;  // read by ONNX Runtime by position; must stay first
  const OrtApi* api;
  const OrtEpApi* ep_api;
  std::string name;
  // MLX has no GPU device here: both default streams are the CPU device's,
  // taken on the calling thread when work runs (CPU streams are thread-bound).
  mx::Device gpu_device{mx::Device::cpu};
  mx::Device cpu_device{mx::Device::cpu};

  static KorvaneEp* create(const OrtApi* api, const OrtEpApi* ep_api, const std::string& name);
  // Runs the provider teardown and frees the record; null does nothing.
  static void destroy(KorvaneEp* ep);
  static KorvaneEp* from(OrtEp* e) { return reinterpret_cast<KorvaneEp*>(e); }
  static const KorvaneEp* from(const OrtEp* e) { return reinterpret_cast<const KorvaneEp*>(e); }
};

namespace ep {

// Claims nodes of the graph and reports fused groups to ONNX Runtime.
OrtStatus* get_capability_impl(KorvaneEp* ep, const OrtGraph* graph,
                               OrtEpGraphSupportInfo* support);

// Turns fused nodes into node-compute records.
OrtStatus* compile_impl(KorvaneEp* ep, const OrtGraph** graphs, const OrtNode** fused_nodes,
                        size_t count, OrtNodeComputeInfo** node_compute_infos,
                        OrtNode** ep_context_nodes);

// Releases one node-compute record made by compile_impl.
void release_node_compute_info(OrtNodeComputeInfo* info);

}  // namespace ep
}  // namespace korvane_ep
