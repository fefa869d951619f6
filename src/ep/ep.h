// The execution-provider record handed to ONNX Runtime.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bindings/mlx.h"
#include "bindings/ort_api.h"
#include "trace/tracer.h"

namespace korvane_ep {

// One session's share of the summary: its own claims, and the process's
// counts when it began (its compute counts are the growth since). ONNX
// Runtime may ask about a graph again (after its layout pass): the nodes of
// each graph count once, from the latest answer.
struct SessionCounts {
  std::mutex lock;
  uint64_t get_capability_calls = 0;
  std::map<std::string, trace::Summary> by_graph;  // top level "", a body "{parent}/{name}"
  trace::Summary at_start;

  // The claim counts of every graph, with the call count.
  trace::Summary claims() const;
};

struct KorvaneEp {
  OrtEp base;  // read by ONNX Runtime by position; must stay first
  const OrtApi* api;
  const OrtEpApi* ep_api;
  std::string name;
  // MLX has no GPU device here: both default streams are the CPU device's,
  // taken on the calling thread when work runs (CPU streams are thread-bound).
  mx::Device gpu_device{mx::Device::cpu};
  mx::Device cpu_device{mx::Device::cpu};
  // The session sets session.disable_cpu_ep_fallback: a declined node fails it.
  bool no_cpu_fallback = false;
  std::unique_ptr<SessionCounts> session = std::make_unique<SessionCounts>();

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
