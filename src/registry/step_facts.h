// What a family tells the compiled language-model paths about the nodes of a
// plan and about one call (the step facts). A registry row may carry a
// family's hooks; a plan takes them from the first of its nodes whose row
// does, and a plan without one has no step facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/mlx.h"
#include "bindings/ort_api.h"
#include "lib/result.h"

namespace korvane_ep {

struct NodeDesc;  // engine/plan.h
struct Plan;  // engine/plan.h

// Facts of the plan's nodes, read once when the plan is built.
struct PlanStepFacts {
  // A node keeps key/value caches that the compiled paths feed and copy back.
  bool cache_step = false;
  // A cache step rotates its queries and keys with rotary caches.
  bool cache_step_rotary = false;
  // A node attends over past or cross keys without such caches.
  bool attention = false;
  // ONNX Runtime index of the first cache step's past-key graph input, or -1.
  int32_t past_key = -1;
  // Rotary cache inputs of the cache steps, distinct, in first-use order.
  std::vector<std::string> rotary_caches;
  // Cross-attention key and value inputs stable within one generation.
  std::vector<size_t> stable_cross_inputs;
  // The plan is a single-token decode step that wants its own stream.
  bool dedicated_decode_stream = false;
  // A node at any depth keeps every compiled path away.
  bool compile_barrier = false;
  // A node at any depth keeps the general compiled path away.
  bool general_barrier = false;
};

// Facts of one call, read once at Compute's entry.
struct CallStepFacts {
  std::optional<int32_t> seq_len;  // new tokens of this call
  std::optional<int64_t> self_past_len;  // rows in the self-attention past
  std::optional<uint64_t> generation_key;
};

// How a call's past key/value buffers hold the rows: exactly the past, as
// shared fixed-capacity buffers with a valid length below capacity, or not
// told by the call's inputs.
enum class KvMode : uint8_t { Exact = 0, Shared = 1, Undecided = 2 };

struct SharedKv {
  KvMode mode = KvMode::Undecided;
  int32_t mask_index = -1;
  int32_t total_seq_index = -1;
};

// What a compiled language-model trace shares with the family's lowerings,
// reached through the translation context (none outside such a trace).
struct StepTrace {
  // The valid past length is bound under the family's placeholder.
  bool valid_past_bound = false;
  // The valid past length when it is known while tracing (then a constant).
  std::optional<uint32_t> valid_past;
  // Outputs that extend a past input, recorded by the lowerings once per
  // output name: (output name, ONNX Runtime index of the past input).
  std::vector<std::pair<std::string, size_t>> presents;
};

struct StepFamily {
  PlanStepFacts (*plan)(const std::vector<NodeDesc>& nodes);
  CallStepFacts (*call)(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx);
  SharedKv (*shared_kv)(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx,
                        std::optional<int32_t> seq_len);
  // Whether a step of `seq` new rows after `offset` cached rows is one the
  // compiled traces compute as the eager run does.
  bool (*traceable)(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx,
                    int64_t offset, int32_t seq, bool shared);
  // The cache extents a shapeless trace replays; a change means a new trace.
  std::vector<int64_t> (*kv_dims)(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx,
                                  bool shared);
  // The rows already in the caches before this call's `seq` new ones, or
  // none (the call is declined): with shared buffers (kv as shared_kv gave
  // it) from the inputs kv names, otherwise the extent of the past key at
  // ONNX Runtime index `past_key` (none when -1).
  Result<std::optional<int64_t>> (*valid_past)(const OrtApi* api, const OrtKernelContext* kctx,
                                               const SharedKv& kv, int32_t past_key, int32_t seq);
  // The half width of the resident rotary cache `cache` that the traces use;
  // fails with why it does not fit the plan's past key.
  Result<int32_t> (*rotary_width)(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx,
                                  const mx::array& cache);
  // The rows fed for a rotary cache for `seq` new tokens after `offset`
  // cached ones; none (the call is declined) when the cache has no such rows.
  Result<std::optional<mx::array>> (*rotary_rows)(const mx::array& cache, int64_t offset,
                                                  int32_t seq, const mx::Stream& stream);
  // Name under which the compiled path binds the valid past length.
  const char* valid_past_placeholder;
  // Prefix of the names under which it binds the rotary rows of a call,
  // followed by the cache input's name.
  const char* rope_row_prefix;
};

}  // namespace korvane_ep
