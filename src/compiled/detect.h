// Facts of the current call read from ONNX Runtime's inputs: the sequence
// length, the attention generation, the shared key/value mode and the
// control-flow specialisation key. The detectors never fail; an unreadable
// input is skipped or gives absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/ort_api.h"
#include "engine/plan.h"
#include "lib/result.h"

namespace korvane_ep::compiled {

std::optional<int32_t> detect_seq_len(const OrtApi* api, const OrtKernelContext* kctx,
                                      const Plan& plan);
std::optional<int64_t> detect_attention_self_past_len(const OrtApi* api,
                                                      const OrtKernelContext* kctx,
                                                      const Plan& plan);
// The cross-attention key's buffer address mixed with a fingerprint of its
// shape and a sample of its contents: ONNX Runtime's arena hands the same
// address to the next generation's key.
std::optional<uint64_t> detect_attention_generation_key(const OrtApi* api,
                                                        const OrtKernelContext* kctx,
                                                        const Plan& plan);
// A cheap fingerprint of a tensor: its dimensions and up to 64 evenly spread
// 8-byte words of its bytes.
uint64_t content_fingerprint(const std::vector<int64_t>& dims, const void* data, uint64_t bytes);

// Shared key/value mode of GroupQueryAttention: 1 the past buffers are
// shared fixed-capacity buffers with a valid length below capacity, 0 they
// are exact, 2 undecided.
struct SharedKv {
  int mode = 2;
  int32_t mask_index = -1;
  int32_t total_seq_index = -1;
};
SharedKv detect_shared_kv(const OrtApi* api, const OrtKernelContext* kctx, const Plan& plan,
                          std::optional<int32_t> seq_len);

// Whether a language-model step of `seq` new rows after `offset` cached rows
// is one the compiled traces compute as the eager run does, for every
// GroupQueryAttention of the plan: with shared buffers the new rows fit
// (0 <= offset <= capacity - seq; the trace's dynamic slice update checks no
// bounds), and seqlens_k holds offset + seq - 1 for every sequence (the
// traces give all sequences one offset); a seqlens_k that cannot be read on
// the host admits one sequence only.
bool gqa_step_traceable(const OrtApi* api, const OrtKernelContext* kctx, const Plan& plan,
                        int64_t offset, int32_t seq, bool shared);

// The past-key dims of every GroupQueryAttention of the plan, the row count
// left out for exact pasts (which grow by design). A shapeless function
// replays the capacity, batch and head extents it was traced with, so a
// change in these means a new trace.
std::vector<int64_t> gqa_kv_dims(const OrtApi* api, const OrtKernelContext* kctx, const Plan& plan,
                                 bool shared);

// A control-flow condition read on the host.
Result<bool> host_scalar_bool(const TensorRef& t, const OrtApi* api, const OrtKernelContext* kctx);

// Appends "I{n}={0|1};" per If and "L{n}={trip},{0|1};" per Loop met on the
// taken paths (into the taken If branch, a Loop body that runs, every Scan
// body), numbering them with `counter`.
Status control_flow_specialization_key(const std::vector<NodeDesc>& nodes, const OrtApi* api,
                                       const OrtKernelContext* kctx, std::string& key,
                                       int& counter);

}  // namespace korvane_ep::compiled
