/*
 * Builds the text that tells one control-flow specialization from another by reading trip counts
 * and conditions from host memory before the graph runs. The walk goes through the nodes in order,
 * appends an entry for a tagged control-flow node and then descends only into the body its values
 * pick. One key string and one counter pass through the whole recursion, so the same choices give
 * the same text. A value that is neither a graph input nor an initializer fails the walk.
 */
#include "compiled/detect.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "compiled/enable.h"
#include "engine/context.h"

namespace korvane_ep::compiled {
namespace {

// The first element of a host tensor, checked to exist.
const void* first_element(const void* data, std::optional<uint64_t> count) {
  // Callers turn this null into a failure, so a tensor without elements is never dereferenced.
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
  if (type != 7)
    return fail(fmt::format("MLX: control-flow input {} is not an int64 tensor", t.name));
  int64_t v = 0;
  // The bytes are copied out, so the buffer need not be aligned for an int64.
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
    const ControlFlowKey* k = compile_facts(n).control_flow;
    if (k == nullptr) continue;
    // Every keyed input must be present before any is read.
    const TensorRef* trip_in =
        k->trip_count >= 0 ? n.input(static_cast<size_t>(k->trip_count)) : nullptr;
    const TensorRef* cond_in =
        k->condition >= 0 ? n.input(static_cast<size_t>(k->condition)) : nullptr;
    if (k->trip_count >= 0 && trip_in == nullptr) {
      return fail(fmt::format("control-flow {} has no trip-count input", n.op_type));
    }
    if (k->condition >= 0 && cond_in == nullptr) {
      return fail(fmt::format("control-flow {} has no condition input", n.op_type));
    }
    std::optional<int64_t> trip;
    std::optional<bool> cond;
    if (trip_in != nullptr) {
      KORVANE_ASSIGN(trip, host_trip_count(*trip_in, api, kctx));
    }
    if (cond_in != nullptr) {
      KORVANE_ASSIGN(cond, host_scalar_bool(*cond_in, api, kctx));
    }
    // A row with tag 0 adds no entry and takes no number, but its body is still walked below.
    if (k->tag != 0) {
      // With tag L and counter 0, trip 3 and a true condition append "L0=3,1;"; a false condition
      // alone appends "L0=0;".
      std::string values = trip ? fmt::format("{}", *trip) : std::string();
      if (cond) values += fmt::format("{}{}", values.empty() ? "" : ",", *cond ? 1 : 0);
      key += fmt::format("{}{}={};", k->tag, counter++, values);
    }
    // A part the row does not name counts as passed: trip 0 or a false condition picks not_taken,
    // trip 3 with no condition picks taken.
    bool taken = (!trip || *trip > 0) && (!cond || *cond);
    const char* body = taken ? k->taken : k->not_taken;
    if (const SubgraphDesc* b = body != nullptr ? body_named(n, body) : nullptr) {
      // A failure inside the body leaves the entries already appended in key, so the key is usable
      // only on success.
      KORVANE_TRY(control_flow_specialization_key(b->nodes, api, kctx, key, counter));
    }
  }
  return success();
}

}  // namespace korvane_ep::compiled
