// Optional, OptionalHasElement and OptionalGetElement. Only tensors cross
// the plugin boundary: a fused node's input holds a tensor or nothing, and its
// outputs can only be allocated as tensors.
#include <fmt/format.h>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "ops/misc/misc.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::misc {

namespace {

// Tells optional(tensor) from every other kind. An optional whose inner kind is not recorded gives
// false, which is why k.inner is tested before it is dereferenced.
bool is_optional_tensor(const ValueKind& k) {
  return k.tag == ValueKind::Tag::Optional && k.inner && k.inner->is_tensor();
}

// Whether a graph input of the fused node holds a value on this run; every
// other kind is known at translation.
Result<bool> input_holds_value(TranslationContext& ctx, const TensorRef& t) {
  // Initializers and intermediates count as holding a value whatever their size, and an absent
  // input counts as empty. Only the graph input case can fail, since it asks the context.
  switch (t.kind) {
    case TensorKind::GraphInput:
      return ctx.ctx_input_is_present(t.ort_index);
    case TensorKind::Initializer:
    case TensorKind::Intermediate:
      return true;
    case TensorKind::Absent:
      break;
  }
  return false;
}

}  // namespace

// Every path declines, and the branches only choose which reason is reported. The count check runs
// first, so output 0 is asked about only on a node with one output.
ClaimDecision optional_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, {1, 1, 1, 1},
                                FixedText{"Optional expects 1 optional input and 1 output"})) {
    return *d;
  }
  auto out = node.output_kind(0);
  if (!out) return ClaimDecision::decline("Optional: output type information is unavailable");
  // optional(tensor) gets its own reason because the operator can represent it and the boundary is
  // what rules it out. Other kinds fall through to a message that names them.
  if (is_optional_tensor(*out)) {
    return ClaimDecision::decline(
        "Optional: optional(tensor) output cannot cross the ORT 1.29 plugin EP boundary; "
        "KernelContext_GetOutput only allocates tensors");
  }
  return ClaimDecision::decline(fmt::format(
      "Optional: {} output is unsupported; only optional(tensor) is representable by this "
      "operator and container outputs stay on CPU",
      out->word()));
}

// Fails on every call without looking at its arguments, so no output is ever bound here.
Status container_output_op(TranslationContext&, const NodeDesc&) {
  return fail("MLX: container-producing nodes cannot execute at the ORT 1.29 plugin EP boundary");
}

// Accepts a plain tensor as well as optional(tensor), since the question asked is only whether a
// value is there. The input's element type is not checked because its contents are never read.
ClaimDecision optional_has_element_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, 1, 1, 1, 1, "expects 1 input and 1 output")) return *d;
  auto in = node.input_kind(0);
  if (!in) return ClaimDecision::decline("OptionalHasElement: input is absent");
  if (!in->is_tensor() && !is_optional_tensor(*in)) {
    return ClaimDecision::decline(fmt::format(
        "OptionalHasElement: {} input is unsupported; only tensor and optional(tensor) values "
        "can cross the Korvane EP boundary",
        in->word()));
  }
  auto out = node.output_info(0);
  if (!out) return ClaimDecision::decline("OptionalHasElement: output must be a tensor");
  // A shape that is merely unknown is declined too: has_shape with no dimensions means a known
  // scalar, while has_shape unset says nothing about the rank.
  if (out->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL || !out->has_shape ||
      !out->shape.empty()) {
    return ClaimDecision::decline(
        fmt::format("OptionalHasElement: output must be a scalar bool tensor, got {} shape {}",
                    ort_dtype_name(out->elem_type), format_shape(out->shape)));
  }
  return ClaimDecision::claim();
}

// Answers from the input's presence alone and never fetches the tensor itself.
Status optional_has_element_op(TranslationContext& ctx, const NodeDesc& node) {
  bool present = false;
  // A node without an input 0 skips the lookup and keeps present at false, so the answer is false
  // and not an error.
  if (const TensorRef* t = node.input(0)) {
    KORVANE_ASSIGN(present, input_holds_value(ctx, *t));
  }
  // The array is built from the host bool, which gives the zero-dimensional bool tensor that the
  // claim demanded of the output.
  KORVANE_ASSIGN(auto answer, ctx.emit([&](const mx::Stream&) { return mx::array(present); }));
  return ctx.bind_output(node, 0, answer);
}

// Claims only the plain tensor case, where getting the element is a pass-through. Each other kind
// ends in a decline.
ClaimDecision optional_get_element_claim(const NodeView& node) {
  constexpr const char* kCounts = "requires one present input and one output";
  if (auto d = io_count_decline(node, {1, 1, 1, 1}, FixedText{kCounts})) return *d;
  // Presence is asked apart from the count because ONNX lets an omitted input keep its slot under
  // an empty name.
  if (!node.input_present(0)) return ClaimDecision::decline(kCounts);
  auto in = node.input_kind(0);
  if (!in) return ClaimDecision::decline("OptionalGetElement: input is absent");
  switch (in->tag) {
    case ValueKind::Tag::Tensor: {
      auto out = node.output_info(0);
      if (!out) return ClaimDecision::decline("OptionalGetElement: output must be a tensor");
      // The op binds the input array as the output without a cast, so both sides must have the
      // same element type.
      if (!is_mlx_supported(in->tensor.elem_type) || out->elem_type != in->tensor.elem_type) {
        return ClaimDecision::decline("input/output must share an MLX-supported dtype");
      }
      return ClaimDecision::claim();
    }
    case ValueKind::Tag::Optional:
      return ClaimDecision::decline(
          "OptionalGetElement: optional(tensor) may be empty and ORT 1.29's plugin EP boundary "
          "cannot safely unwrap it; stays on CPU");
    case ValueKind::Tag::Sequence:
    case ValueKind::Tag::Other:
      break;
  }
  return ClaimDecision::decline(
      fmt::format("OptionalGetElement: {} input is unsupported; only optional(tensor) is supported",
                  in->word()));
}

// Passes the input array through as the output; no MLX operation is emitted here.
Status optional_get_element_op(TranslationContext& ctx, const NodeDesc& node) {
  const TensorRef* t = node.input(0);
  // Presence is checked before ctx.input so that an empty graph input is reported as an empty
  // optional. Other tensor kinds go straight to the fetch.
  if (t != nullptr && t->kind == TensorKind::GraphInput) {
    KORVANE_ASSIGN(bool present, ctx.ctx_input_is_present(t->ort_index));
    if (!present) return fail("MLX OptionalGetElement: input optional is empty");
  }
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  return ctx.bind_output(node, 0, x);
}

}  // namespace korvane_ep::misc
