// The attention family's step facts: what the compiled language-model paths
// need to know of a plan's attention nodes and of a call's inputs. Every read
// of a call's input may fail; a failed read is skipped or gives absent.
#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "ops/attention/attention.h"
#include "ops/attention/step_trace.h"

namespace korvane_ep::attention {
namespace {

bool graph_input(const NodeDesc& n, size_t i) {
  return i < n.inputs.size() && n.inputs[i].kind == TensorKind::GraphInput;
}

bool is_mha(const NodeDesc& n) { return n.op_type == "MultiHeadAttention"; }
bool is_onnx_attention(const NodeDesc& n) { return n.op_type == "Attention" && n.domain.empty(); }
bool is_gqa(const NodeDesc& n) { return n.op_type == "GroupQueryAttention"; }
bool is_cross_capable(const NodeDesc& n) { return is_mha(n) || is_onnx_attention(n); }
bool has_rotary(const NodeDesc& n) { return n.int_attr("do_rotary", 1) != 0; }

// The self-attention past-key input of a MultiHeadAttention (6) or ONNX
// Attention (4), when the node has one.
std::optional<size_t> self_past_slot(const NodeDesc& n) {
  if (is_mha(n) && n.inputs.size() >= 7 && graph_input(n, 6)) return 6;
  if (is_onnx_attention(n) && n.inputs.size() >= 5 && graph_input(n, 4)) return 4;
  return std::nullopt;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

// Byte size of a read input, 0 when it cannot be told.
uint64_t byte_size(const KernelInput& in) {
  auto n = checked_element_count(in.dims);
  uint64_t w = fixed_width_bytes(in.elem_type);
  if (!n || w == 0 || *n > std::numeric_limits<uint64_t>::max() / w) return 0;
  return *n * w;
}

// The first element of a host tensor, checked to exist.
const void* first_element(const void* data, std::optional<uint64_t> count) {
  return (data == nullptr || !count || *count == 0) ? nullptr : data;
}

// A cheap fingerprint of a tensor: its dimensions and up to 64 evenly spread
// 8-byte words of its bytes.
uint64_t content_fingerprint(const std::vector<int64_t>& dims, const void* data, uint64_t bytes) {
  uint64_t h = mix(0, dims.size());
  for (int64_t d : dims) h = mix(h, static_cast<uint64_t>(d));
  if (data == nullptr || bytes == 0) return h;
  const auto* p = static_cast<const uint8_t*>(data);
  constexpr uint64_t kSamples = 64;
  uint64_t words = bytes / 8;
  if (words == 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, bytes);
    return mix(h, v);
  }
  uint64_t step = words <= kSamples ? 1 : words / kSamples;
  for (uint64_t w = 0; w < words; w += step) {
    uint64_t v = 0;
    std::memcpy(&v, p + w * 8, 8);
    h = mix(h, v);
  }
  return h;
}

// Key and value graph inputs of attention nodes, kept only when some attention
// node also takes its past key from a graph input.
std::vector<size_t> stable_cross_inputs(const std::vector<NodeDesc>& nodes) {
  std::vector<size_t> out;
  auto add = [&](size_t idx) {
    if (std::find(out.begin(), out.end(), idx) == out.end()) out.push_back(idx);
  };
  bool has_past = false;
  for (const auto& n : nodes) {
    if (!is_cross_capable(n)) continue;
    if (n.inputs.size() > 2 && graph_input(n, 1) && graph_input(n, 2)) {
      add(n.inputs[1].ort_index);
      add(n.inputs[2].ort_index);
    }
    has_past = has_past || self_past_slot(n).has_value();
  }
  if (!has_past) out.clear();
  return out;
}

// Single-token decode graphs of quantized attention models: one Range whose
// limit is start plus something, one Tile of its unsqueezed output with
// concatenated repeats.
bool range_tile_pattern(const std::vector<NodeDesc>& nodes) {
  std::unordered_map<std::string, const NodeDesc*> producer;
  for (const auto& n : nodes) {
    for (const auto& o : n.outputs) {
      if (!o.name.empty()) producer.emplace(o.name, &n);
    }
  }
  auto produced_by = [&](const std::string& name) -> const NodeDesc* {
    auto it = producer.find(name);
    return it == producer.end() ? nullptr : it->second;
  };

  const NodeDesc* range = nullptr;
  const NodeDesc* tile = nullptr;
  int ranges = 0, tiles = 0;
  for (const auto& n : nodes) {
    if (n.op_type == "Range" && !n.inputs.empty()) {
      ++ranges;
      range = &n;
    } else if (n.op_type == "Tile" && n.inputs.size() >= 2) {
      ++tiles;
      tile = &n;
    }
  }
  if (ranges != 1 || tiles != 1) return false;
  // A Range with fewer than three inputs is not valid ONNX; it never matches.
  if (range->inputs.size() < 2 || range->outputs.empty()) return false;

  const NodeDesc* add = produced_by(range->inputs[1].name);
  if (add == nullptr || add->op_type != "Add" || add->inputs.empty()) return false;
  const std::string& start = range->inputs[0].name;
  bool add_of_start = std::any_of(add->inputs.begin(), add->inputs.end(),
                                  [&](const TensorRef& t) { return t.name == start; });
  if (!add_of_start) return false;

  const NodeDesc* unsq = produced_by(tile->inputs[0].name);
  if (unsq == nullptr || unsq->op_type != "Unsqueeze" || unsq->inputs.empty()) return false;
  if (unsq->inputs[0].name != range->outputs[0].name) return false;

  const NodeDesc* concat = produced_by(tile->inputs[1].name);
  return concat != nullptr && concat->op_type == "Concat";
}

bool wants_dedicated_decode_stream(const std::vector<NodeDesc>& nodes) {
  if (nodes.size() <= 32 || !range_tile_pattern(nodes)) return false;
  bool attention = std::any_of(nodes.begin(), nodes.end(), is_cross_capable);
  bool nbits8 = std::any_of(nodes.begin(), nodes.end(), [](const NodeDesc& n) {
    return n.op_type == "MatMulNBits" && n.int_attr("bits", 0) == 8;
  });
  return attention && nbits8;
}

// PackedMultiHeadAttention, at any depth, keeps the plan eager.
bool has_compile_barrier(const std::vector<NodeDesc>& nodes) {
  for (const auto& n : nodes) {
    if (n.op_type == "PackedMultiHeadAttention") return true;
    for (const auto& body : n.subgraphs) {
      if (has_compile_barrier(body.nodes)) return true;
    }
  }
  return false;
}

// Attention that reads cache positions or shapes on the host, at any depth,
// keeps the general path away.
bool has_general_barrier(const std::vector<NodeDesc>& nodes) {
  for (const auto& n : nodes) {
    if (is_cross_capable(n) || is_gqa(n) || n.op_type == "PagedAttention") return true;
    for (const auto& body : n.subgraphs) {
      if (has_general_barrier(body.nodes)) return true;
    }
  }
  return false;
}

PlanStepFacts plan_facts(const std::vector<NodeDesc>& nodes) {
  PlanStepFacts f;
  std::unordered_set<std::string> taken;
  bool past_seen = false;
  for (const auto& n : nodes) {
    f.attention = f.attention || is_cross_capable(n);
    if (!is_gqa(n)) continue;
    f.cache_step = true;
    // Inputs: 3 past key, 7 and 8 the cos and sin caches.
    if (!past_seen && n.inputs.size() >= 4) {
      past_seen = true;
      if (graph_input(n, 3)) f.past_key = static_cast<int32_t>(n.inputs[3].ort_index);
    }
    if (!has_rotary(n)) continue;
    f.cache_step_rotary = true;
    if (n.inputs.size() < 9) continue;
    for (size_t i : {size_t{7}, size_t{8}}) {
      const std::string& name = n.inputs[i].name;
      if (!name.empty() && taken.insert(name).second) f.rotary_caches.push_back(name);
    }
  }
  f.stable_cross_inputs = stable_cross_inputs(nodes);
  f.dedicated_decode_stream = wants_dedicated_decode_stream(nodes);
  f.compile_barrier = has_compile_barrier(nodes);
  f.general_barrier = has_general_barrier(nodes);
  return f;
}

std::optional<int32_t> seq_len(const OrtApi* api, const OrtKernelContext* kctx, const Plan& plan) {
  for (const auto& n : plan.nodes) {
    for (const auto& in : n.inputs) {
      if (in.kind != TensorKind::GraphInput || in.name != "input_ids") continue;
      auto r = read_ctx_input_raw(api, kctx, in.ort_index);
      if (!r.ok()) continue;
      if (r->dims.empty()) return std::nullopt;
      return static_cast<int32_t>(r->dims.back());
    }
  }
  bool attention = std::any_of(plan.nodes.begin(), plan.nodes.end(),
                               [](const NodeDesc& n) { return is_cross_capable(n) || is_gqa(n); });
  if (!attention) return std::nullopt;
  std::unordered_set<size_t> seen;
  for (const auto& n : plan.nodes) {
    for (const auto& in : n.inputs) {
      if (in.kind != TensorKind::GraphInput || !seen.insert(in.ort_index).second) continue;
      auto r = read_ctx_input_raw(api, kctx, in.ort_index);
      if (r.ok() && r->dims.size() == 3 && r->dims[1] > 0) return static_cast<int32_t>(r->dims[1]);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> self_past_len(const OrtApi* api, const OrtKernelContext* kctx,
                                     const Plan& plan) {
  for (const auto& n : plan.nodes) {
    auto past = self_past_slot(n);
    if (!past) continue;
    auto r = read_ctx_input_raw(api, kctx, n.inputs[*past].ort_index);
    if (!r.ok() || r->dims.size() < 3) return std::nullopt;
    return r->dims[2];
  }
  return std::nullopt;
}

// The cross-attention key's buffer address mixed with a fingerprint of its
// shape and a sample of its contents: ONNX Runtime's arena hands the same
// address to the next generation's key.
std::optional<uint64_t> generation_key(const OrtApi* api, const OrtKernelContext* kctx,
                                       const Plan& plan) {
  for (const auto& n : plan.nodes) {
    if (!is_cross_capable(n) || n.inputs.size() < 3) continue;
    if (!graph_input(n, 1) || !graph_input(n, 2)) continue;
    auto r = read_ctx_input_raw(api, kctx, n.inputs[1].ort_index);
    if (!r.ok()) return std::nullopt;
    const auto& d = r->dims;
    if ((d.size() == 3 && d[1] > 1) || (d.size() == 4 && d[2] > 1)) {
      uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r->data));
      return mix(address, content_fingerprint(d, r->data, byte_size(*r)));
    }
  }
  return std::nullopt;
}

CallStepFacts call_facts(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx) {
  return {seq_len(api, kctx, plan), self_past_len(api, kctx, plan),
          generation_key(api, kctx, plan)};
}

// GroupQueryAttention inputs: 3 past key, 5 seqlens_k, 6 total sequence length.
SharedKv shared_kv(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx,
                   std::optional<int32_t> seq_len) {
  SharedKv out;
  int32_t mask_index = -1;
  for (const auto& n : plan.nodes) {
    for (const auto& in : n.inputs) {
      if (mask_index < 0 && in.kind == TensorKind::GraphInput && in.name == "attention_mask") {
        mask_index = static_cast<int32_t>(in.ort_index);
      }
    }
  }
  int32_t seq = seq_len.value_or(1);
  KvMode mode = KvMode::Undecided;
  int32_t total_index = -1;
  for (const auto& n : plan.nodes) {
    if (!is_gqa(n) || n.inputs.size() < 7 || !graph_input(n, 3)) continue;
    auto past = read_ctx_input_raw(api, kctx, n.inputs[3].ort_index);
    if (!past.ok()) continue;
    if (past->dims.size() < 3) break;  // undecided
    int64_t capacity = past->dims[2];
    int64_t total = 0;
    if (graph_input(n, 6)) {
      auto t = read_ctx_input_raw(api, kctx, n.inputs[6].ort_index);
      if (!t.ok() || first_element(t->data, checked_element_count(t->dims)) == nullptr) continue;
      int32_t v = 0;
      std::memcpy(&v, t->data, std::min<size_t>(sizeof(v), std::max<uint64_t>(byte_size(*t), 1)));
      total = v;
      total_index = static_cast<int32_t>(n.inputs[6].ort_index);
    } else {
      if (mask_index < 0) continue;
      auto m = read_ctx_input_raw(api, kctx, static_cast<size_t>(mask_index));
      if (!m.ok()) continue;
      if (m->dims.size() < 2) break;  // undecided
      total = m->dims[1];
      total_index = -1;
    }
    mode = static_cast<int32_t>(total - seq) < static_cast<int32_t>(capacity) ? KvMode::Shared
                                                                              : KvMode::Exact;
    break;
  }
  out.mode = mode;
  if (mode != KvMode::Undecided) {
    out.mask_index = mask_index;
    out.total_seq_index = total_index;
  }
  return out;
}

// For every GroupQueryAttention of the plan: with shared buffers the new rows
// fit (0 <= offset <= capacity - seq; the trace's dynamic slice update checks
// no bounds), and seqlens_k holds offset + seq - 1 for every sequence (the
// traces give all sequences one offset); a seqlens_k that cannot be read on
// the host admits one sequence only.
bool traceable(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx, int64_t offset,
               int32_t seq, bool shared) {
  for (const auto& n : plan.nodes) {
    if (!is_gqa(n)) continue;
    int64_t batch = -1;
    if (graph_input(n, 3)) {
      auto past = read_ctx_input_raw(api, kctx, n.inputs[3].ort_index);
      if (!past.ok() || past->dims.size() != 4) return false;
      batch = past->dims[0];
      if (shared && (offset < 0 || seq < 1 || offset > past->dims[2] - seq)) return false;
    } else if (shared) {
      return false;
    }
    const void* data = nullptr;
    int32_t type = 0;
    std::optional<uint64_t> count;
    if (graph_input(n, 5)) {
      auto sl = read_ctx_input_raw(api, kctx, n.inputs[5].ort_index);
      if (!sl.ok()) return false;
      data = sl->data;
      type = sl->elem_type;
      count = checked_element_count(sl->dims);
    } else if (n.inputs.size() > 5 && n.inputs[5].kind == TensorKind::Initializer &&
               n.inputs[5].init) {
      data = n.inputs[5].init->data;
      type = n.inputs[5].init->elem_type;
      count = n.inputs[5].init->element_count;
    } else {
      if (batch != 1) return false;
      continue;
    }
    if (data == nullptr || type != 6 || !count || *count == 0) return false;
    if (batch >= 0 && *count != static_cast<uint64_t>(batch)) return false;
    for (uint64_t i = 0; i < *count; ++i) {
      int32_t v = 0;
      std::memcpy(&v, static_cast<const uint8_t*>(data) + i * sizeof(v), sizeof(v));
      if (v != offset + seq - 1) return false;
    }
  }
  return true;
}

// The past-key dims of every GroupQueryAttention, the row count left out for
// exact pasts (which grow by design).
std::vector<int64_t> kv_dims(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx,
                             bool shared) {
  std::vector<int64_t> out;
  for (const auto& n : plan.nodes) {
    if (!is_gqa(n) || !graph_input(n, 3)) continue;
    auto past = read_ctx_input_raw(api, kctx, n.inputs[3].ort_index);
    if (!past.ok()) {
      out.push_back(-1);
      continue;
    }
    out.push_back(static_cast<int64_t>(past->dims.size()));
    for (size_t i = 0; i < past->dims.size(); ++i) {
      out.push_back(i == 2 && !shared ? 0 : past->dims[i]);
    }
  }
  return out;
}

// Shared buffers: the total sequence length input (int32 or int64) less the
// new rows, else the attention mask's columns less them. Exact buffers: the
// past key's rows, along axis 2 of [batch, heads, sequence, head size].
Result<std::optional<int64_t>> valid_past(const OrtApi* api, const OrtKernelContext* kctx,
                                          const SharedKv& kv, int32_t past_key, int32_t seq) {
  const bool shared = kv.mode == KvMode::Shared;
  if (shared && kv.total_seq_index >= 0) {
    KORVANE_ASSIGN(auto t, read_ctx_input_raw(api, kctx, static_cast<size_t>(kv.total_seq_index)));
    auto n = checked_element_count(t.dims);
    if (t.data == nullptr || !n || *n == 0) return std::optional<int64_t>();
    int64_t total = 0;
    if (t.elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      total = *static_cast<const int64_t*>(t.data);
    } else if (t.elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32) {
      total = *static_cast<const int32_t*>(t.data);
    } else {
      return std::optional<int64_t>();
    }
    return std::optional<int64_t>(static_cast<int32_t>(total) - int64_t{seq});
  }
  if (shared && kv.mask_index >= 0) {
    KORVANE_ASSIGN(auto m, read_ctx_input_raw(api, kctx, static_cast<size_t>(kv.mask_index)));
    int64_t total = m.dims.size() >= 2 ? m.dims[1] : 0;
    return std::optional<int64_t>(total - seq);
  }
  if (past_key < 0) return std::optional<int64_t>();
  constexpr size_t kSequenceAxis = 2;
  KORVANE_ASSIGN(auto p, read_ctx_input_raw(api, kctx, static_cast<size_t>(past_key)));
  return std::optional<int64_t>(p.dims.size() > kSequenceAxis ? p.dims[kSequenceAxis] : 0);
}

// The cache's second axis is half the past key's head size (its last axis).
Result<int32_t> rotary_width(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx,
                             const mx::array& cache) {
  int64_t head = 0;
  if (plan.step.past_key >= 0) {
    auto past = read_ctx_input_raw(api, kctx, static_cast<size_t>(plan.step.past_key));
    if (past.ok() && !past->dims.empty()) head = past->dims.back();
  }
  int32_t half = cache.ndim() >= 2 ? cache.shape(1) : 0;
  if (head == 0 || half == 0 || head != 2 * static_cast<int64_t>(half)) {
    return fail(fmt::format("unsupported RoPE width (head={}, half={})", head, half));
  }
  return half;
}

constexpr StepFamily kStepFamily{.plan = plan_facts,
                                 .call = call_facts,
                                 .shared_kv = shared_kv,
                                 .traceable = traceable,
                                 .kv_dims = kv_dims,
                                 .valid_past = valid_past,
                                 .rotary_width = rotary_width,
                                 .rotary_rows = rope_rows,
                                 .valid_past_placeholder = kValidPastPlaceholder,
                                 .rope_row_prefix = kRopeRowPrefix};

}  // namespace

const StepFamily* step_family() { return &kStepFamily; }

}  // namespace korvane_ep::attention
