// The node-compute record of one fused subgraph and its Compute.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bindings/mlx.h"
#include "bindings/ort_api.h"
#include "compiled/admission.h"
#include "engine/parallel.h"
#include "engine/plan.h"

namespace korvane_ep {

// ONNX Runtime reads `base` by position; the rest is ours.
struct SubgraphComputeInfo {
  OrtNodeComputeInfo base;  // must stay first
  const OrtApi* api = nullptr;
  // The device the plan normally runs on. MLX's CPU streams are bound to the
  // thread that uses them, so Compute takes that thread's default stream of
  // this device rather than keeping one here.
  mx::Device device{mx::Device::cpu};

  std::mutex stream_lock;
  std::optional<mx::Stream> dedicated_decode_stream;  // under stream_lock
  uint64_t stream_thread = 0;  // the thread that made it, under stream_lock

  std::mutex compute_lock;
  std::unique_ptr<Plan> plan;  // under compute_lock
  compiled::CompileAdmission admission;  // under compute_lock
  parallel::PoolWidth pool_width{0};  // of the session's intra-op pool

  SubgraphComputeInfo(const OrtApi* api, mx::Device device, std::unique_ptr<Plan> plan);
  static SubgraphComputeInfo* from(OrtNodeComputeInfo* info) {
    return reinterpret_cast<SubgraphComputeInfo*>(info);
  }
};

namespace ep {

// This thread's process-unique identity (1, 2, ...).
uint64_t current_thread_id();

// Compute of one fused node for one run; null on success.
OrtStatus* compute_impl(SubgraphComputeInfo* info, OrtKernelContext* kctx);

// A Compile ended: ONNX Runtime frees the initializers it dropped for the new
// nodes before their first run, and the next Compute hands the heap pages
// that leaves free back to the system.
void note_compiled();

}  // namespace ep
}  // namespace korvane_ep
