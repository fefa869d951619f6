#include "compiled/detect.h"

#include <cstring>

#include <fmt/format.h>

#include "engine/context.h"

namespace korvane_ep::compiled {
namespace {

// The first element of a host tensor, checked to exist.
const void* first_element(const void* data, std::optional<uint64_t> count) {
  return (data == nullptr || !count || *count == 0) ? nullptr : data;
}

Result<int64_t> host_trip_count(const TensorRef& t, const OrtApi* api,
                                const OrtKernelContext* kctx) {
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
