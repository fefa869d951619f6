#include "compiled/detect.h"

#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/context.h"

namespace korvane_ep::compiled {
namespace {

bool graph_input(const NodeDesc& n, size_t i) {
  return i < n.inputs.size() && n.inputs[i].kind == TensorKind::GraphInput;
}

bool is_mha(const NodeDesc& n) { return n.op_type == "MultiHeadAttention"; }
bool is_onnx_attention(const NodeDesc& n) { return n.op_type == "Attention" && n.domain.empty(); }
bool is_gqa(const NodeDesc& n) { return n.op_type == "GroupQueryAttention"; }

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

Result<int64_t> host_trip_count(const TensorRef& t, const OrtApi* api, const OrtKernelContext* kctx) {
  const void* p = nullptr;
  int32_t type = 0;
  if (t.kind == TensorKind::GraphInput) {
    KORVANE_ASSIGN(auto in, read_ctx_input_raw(api, kctx, t.ort_index));
    p = first_element(in.data, checked_element_count(in.dims));
    type = in.elem_type;
  } else if (t.kind == TensorKind::Initializer) {
    if (!t.init) return fail(fmt::format("control-flow initializer {} has no data", t.name));
    p = first_element(t.init->data, t.init->element_count);
    type = t.init->elem_type;
  } else {
    return fail(fmt::format("control-flow input {} is not host-readable", t.name));
  }
  if (p == nullptr) return fail(fmt::format("control-flow input {} has null data", t.name));
  if (type != 7) return fail(fmt::format("control-flow input {} is not an int64 tensor", t.name));
  int64_t v = 0;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

const SubgraphDesc* body_named(const NodeDesc& n, const char* attr) {
  for (const auto& b : n.subgraphs) {
    if (b.attr_name == attr) return &b;
  }
  return nullptr;
}

}  // namespace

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
  for (const auto& n : plan.nodes) attention = attention || is_mha(n) || is_onnx_attention(n) || is_gqa(n);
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
    if (!r.ok() || r->dims.size() < 3) return std::nullopt;
    return r->dims[2];
  }
  return std::nullopt;
}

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

std::optional<uint64_t> detect_attention_generation_key(const OrtApi* api,
                                                        const OrtKernelContext* kctx,
                                                        const Plan& plan) {
  for (const auto& n : plan.nodes) {
    if (!(is_mha(n) || is_onnx_attention(n)) || n.inputs.size() < 3) continue;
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

SharedKv detect_shared_kv(const OrtApi* api, const OrtKernelContext* kctx, const Plan& plan,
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
  int mode = 2;
  int32_t total_index = -1;
  for (const auto& n : plan.nodes) {
    if (!is_gqa(n) || n.inputs.size() < 7 || !graph_input(n, 3)) continue;
    auto past = read_ctx_input_raw(api, kctx, n.inputs[3].ort_index);
    if (!past.ok()) continue;
    if (past->dims.size() < 3) break;  // mode 2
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
      if (m->dims.size() < 2) break;  // mode 2
      total = m->dims[1];
      total_index = -1;
    }
    mode = static_cast<int32_t>(total - seq) < static_cast<int32_t>(capacity) ? 1 : 0;
    break;
  }
  out.mode = mode;
  if (mode != 2) {
    out.mask_index = mask_index;
    out.total_seq_index = total_index;
  }
  return out;
}

bool gqa_step_traceable(const OrtApi* api, const OrtKernelContext* kctx, const Plan& plan,
                        int64_t offset, int32_t seq, bool shared) {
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

std::vector<int64_t> gqa_kv_dims(const OrtApi* api, const OrtKernelContext* kctx, const Plan& plan,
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

Result<bool> host_scalar_bool(const TensorRef& t, const OrtApi* api, const OrtKernelContext* kctx) {
  const void* p = nullptr;
  if (t.kind == TensorKind::GraphInput) {
    KORVANE_ASSIGN(auto in, read_ctx_input_raw(api, kctx, t.ort_index));
    p = first_element(in.data, checked_element_count(in.dims));
  } else if (t.kind == TensorKind::Initializer) {
    if (!t.init) return fail(fmt::format("control-flow initializer {} has no data", t.name));
    p = first_element(t.init->data, t.init->element_count);
  } else {
    return fail(fmt::format("control-flow input {} is not host-readable", t.name));
  }
  if (p == nullptr) return fail(fmt::format("control-flow input {} has null data", t.name));
  return *static_cast<const uint8_t*>(p) != 0;
}

Status control_flow_specialization_key(const std::vector<NodeDesc>& nodes, const OrtApi* api,
                                       const OrtKernelContext* kctx, std::string& key,
                                       int& counter) {
  for (const auto& n : nodes) {
    if (n.op_type == "If") {
      if (n.inputs.empty()) return fail("control-flow If has no condition input");
      KORVANE_ASSIGN(bool cond, host_scalar_bool(n.inputs[0], api, kctx));
      key += fmt::format("I{}={};", counter++, cond ? 1 : 0);
      if (const SubgraphDesc* b = body_named(n, cond ? "then_branch" : "else_branch")) {
        KORVANE_TRY(control_flow_specialization_key(b->nodes, api, kctx, key, counter));
      }
    } else if (n.op_type == "Loop") {
      if (n.inputs.empty()) return fail("control-flow Loop has no trip-count input");
      if (n.inputs.size() < 2) return fail("control-flow Loop has no condition input");
      KORVANE_ASSIGN(int64_t trip, host_trip_count(n.inputs[0], api, kctx));
      KORVANE_ASSIGN(bool cond, host_scalar_bool(n.inputs[1], api, kctx));
      key += fmt::format("L{}={},{};", counter++, trip, cond ? 1 : 0);
      if (trip > 0 && cond) {
        if (const SubgraphDesc* b = body_named(n, "body")) {
          KORVANE_TRY(control_flow_specialization_key(b->nodes, api, kctx, key, counter));
        }
      }
    } else if (n.op_type == "Scan") {
      if (const SubgraphDesc* b = body_named(n, "body")) {
        KORVANE_TRY(control_flow_specialization_key(b->nodes, api, kctx, key, counter));
      }
    }
  }
  return success();
}

}  // namespace korvane_ep::compiled
