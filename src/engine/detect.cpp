/*
 * Derives optional hints from the shapes and buffer addresses of graph inputs: a sequence length,
 * a past length and a generation key. Each search walks the nodes in plan order and stops at the
 * first input that settles the answer. Tensor elements are never read, and no state is kept
 * between calls.
 */
#include "engine/detect.h"

#include <unordered_set>

#include "engine/context.h"

namespace korvane_ep::compiled {
namespace {

bool graph_input(const NodeDesc& n, size_t i) {
  return i < n.inputs.size() && n.inputs[i].kind == TensorKind::GraphInput;
}

bool is_mha(const NodeDesc& n) { return n.op_type == "MultiHeadAttention"; }
bool is_onnx_attention(const NodeDesc& n) { return n.op_type == "Attention" && n.domain.empty(); }

}  // namespace

// The last dimension of input_ids wins, so {1, 7} gives 7. Without a readable input_ids, a plan
// holding an attention node falls back to its 3-D graph inputs.
std::optional<int32_t> detect_seq_len(const OrtApi* api, const OrtKernelContext* kctx,
                                      const Plan& plan) {
  for (const auto& n : plan.nodes) {
    for (const auto& in : n.inputs) {
      if (in.kind != TensorKind::GraphInput || in.name != "input_ids") continue;
      auto r = read_ctx_input_raw(api, kctx, in.ort_index);
      if (!r.ok()) continue;
      if (r->dims.empty()) return std::nullopt;
      return static_cast<int32_t>(r->dims.back());
    }
  }
  bool attention = false;
  for (const auto& n : plan.nodes) {
    attention = attention || is_mha(n) || is_onnx_attention(n) || n.op_type == "GroupQueryAttention";
  }
  if (!attention) return std::nullopt;
  // A graph input feeding several nodes is read once.
  std::unordered_set<size_t> seen;
  for (const auto& n : plan.nodes) {
    for (const auto& in : n.inputs) {
      if (in.kind != TensorKind::GraphInput || !seen.insert(in.ort_index).second) continue;
      auto r = read_ctx_input_raw(api, kctx, in.ort_index);
      // Takes axis 1, so {1, 7, 512} gives 7; other ranks and empty sequences are passed over.
      if (r.ok() && r->dims.size() == 3 && r->dims[1] > 0) return static_cast<int32_t>(r->dims[1]);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> detect_attention_self_past_len(const OrtApi* api,
                                                      const OrtKernelContext* kctx,
                                                      const Plan& plan) {
  for (const auto& n : plan.nodes) {
    size_t past = 0;
    if (is_mha(n) && n.inputs.size() >= 7 && graph_input(n, 6)) {
      past = 6;
    } else if (is_onnx_attention(n) && n.inputs.size() >= 5 && graph_input(n, 4)) {
      past = 4;
    } else {
      continue;
    }
    auto r = read_ctx_input_raw(api, kctx, n.inputs[past].ort_index);
    // The first matching node decides: if its past is unreadable or below rank 3, later nodes are
    // not tried.
    if (!r.ok() || r->dims.size() < 3) return std::nullopt;
    // A past of {1, 8, 20, 64} gives 20; an empty past gives 0, which differs from none.
    return r->dims[2];
  }
  return std::nullopt;
}

std::optional<uint64_t> detect_attention_generation_key(const OrtApi* api,
                                                        const OrtKernelContext* kctx,
                                                        const Plan& plan) {
  for (const auto& n : plan.nodes) {
    if (!(is_mha(n) || is_onnx_attention(n)) || n.inputs.size() < 3) continue;
    if (!graph_input(n, 1) || !graph_input(n, 2)) continue;
    auto r = read_ctx_input_raw(api, kctx, n.inputs[1].ort_index);
    if (!r.ok()) return std::nullopt;
    const auto& d = r->dims;
    // The length sits on axis 1 in 3-D and axis 2 in 4-D. A length of 1 or less yields no key and
    // the search moves on.
    if ((d.size() == 3 && d[1] > 1) || (d.size() == 4 && d[2] > 1)) {
      // The key is the buffer's address, not a hash of its contents, so equal data in another
      // buffer gets another key.
      return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r->data));
    }
  }
  return std::nullopt;
}

}  // namespace korvane_ep::compiled
