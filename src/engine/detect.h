// Facts of the current call read from ONNX Runtime's inputs: the sequence
// length and the attention generation. They never fail; an unreadable input
// is skipped or gives absent.
#pragma once

#include <cstdint>
#include <optional>

#include "bindings/ort_api.h"
#include "engine/plan.h"

namespace korvane_ep::compiled {

std::optional<int32_t> detect_seq_len(const OrtApi* api, const OrtKernelContext* kctx,
                                      const Plan& plan);
std::optional<int64_t> detect_attention_self_past_len(const OrtApi* api,
                                                      const OrtKernelContext* kctx,
                                                      const Plan& plan);
std::optional<uint64_t> detect_attention_generation_key(const OrtApi* api,
                                                        const OrtKernelContext* kctx,
                                                        const Plan& plan);

}  // namespace korvane_ep::compiled
