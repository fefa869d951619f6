/*
 * Holds the operator table and the steps that the linear and support-vector models share. Work
 * falls into two phases. Claim checks look only at a node's static types, shapes and attributes,
 * and each returns a decline or nothing, so a claim can chain them and stop at the first decline.
 * Translation steps then build the MLX arrays: input to float32 rows, rows to scores, scores to
 * labels or transformed scores. The length and post_transform rules appear in both phases and have
 * to agree, or a claimed node would fail in translation.
 */
#include "ops/onnx_ml_linear/onnx_ml_linear.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "engine/plan.h"
#include "registry/claim_io.h"
#include "registry/domains.h"
#include "registry/node_view.h"

namespace korvane_ep::onnx_ml_linear {

namespace {

using domains::kMl;
// The attribute type code that valid_post expects for post_transform.
constexpr int32_t kAttrString = 5;

// Exact, case-sensitive match. Each name accepted here needs a branch in transform, which fails on
// any other text.
bool known_post(const std::string& p) {
  return p == "NONE" || p == "LOGISTIC" || p == "SOFTMAX" || p == "SOFTMAX_ZERO" || p == "PROBIT";
}

}  // namespace

// Pairs each operator's translation with its claim. SVMClassifier alone is limited to
// shape-specialised compilation, with Slice named as the primitive lacking output shapes.
void register_ops(std::vector<RegisteredOp>& rows) {
  const auto safe = CompileShapeSafety::safe();
  rows.push_back(
      {safe, kMl, "LinearClassifier", linear_classifier_op, linear_classifier_claim, 1, -1});
  rows.push_back(
      {safe, kMl, "LinearRegressor", linear_regressor_op, linear_regressor_claim, 1, -1});
  rows.push_back({safe, kMl, "SVMRegressor", svm_regressor_op, svm_regressor_claim, 1, -1});
  rows.push_back(
      {CompileShapeSafety::shape_specialised_only(lacks_output_shapes(MlxPrimitive::Slice)), kMl,
       "SVMClassifier", svm_classifier_op, svm_classifier_claim, 1, -1});
}

// ---- Shared claim checks ----------------------------------------------------------------

bool is_tensor_of(const TensorInfo& t, int32_t elem_type, const std::vector<int64_t>& shape) {
  return t.has_shape && t.elem_type == elem_type && t.shape == shape;
}

// Writes n and f only on success: shape [4] gives n = 1, f = 4, and [8, 4] gives n = 8, f = 4.
// Callers must not use them after a decline.
std::optional<ClaimDecision> static_numeric_input(const NodeView& node, int64_t& n, int64_t& f) {
  auto x = node.input_info(0);
  if (!x || !x->has_shape) return ClaimDecision::decline("missing input tensor type/shape info");
  if (x->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
      x->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 &&
      x->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    return ClaimDecision::decline("input must be float32/int32/int64");
  }
  bool dims_ok = x->shape.size() == 1 || x->shape.size() == 2;
  // Negative dimensions are refused, zero is allowed, and the upper bound keeps later products
  // with f within 64 bits.
  for (int64_t d : x->shape) dims_ok = dims_ok && d >= 0 && d <= kI32Max;
  if (!dims_ok) {
    return ClaimDecision::decline("input must have a static rank-1/rank-2 MLX-compatible shape");
  }
  n = x->shape.size() == 1 ? 1 : x->shape[0];
  // The rank test above rules out an empty shape, so back() has an element to return.
  f = x->shape.back();
  return std::nullopt;
}

std::optional<ClaimDecision> model_io(const NodeView& node, size_t outputs, int64_t& n,
                                      int64_t& f) {
  const FixedText counts{outputs == 1 ? "expects 1 input and 1 output"
                                      : "expects 1 input and 2 outputs"};
  if (auto d = io_count_decline(node, {1, 1, outputs, outputs}, counts)) return d;
  return static_numeric_input(node, n, f);
}

std::optional<ClaimDecision> require_floats(const NodeView& node,
                                            std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (node.attr_type(name) != kAttrFloats) {
      return ClaimDecision::decline(fmt::format("{} must be a required FLOATS attribute", name));
    }
  }
  return std::nullopt;
}

// Three targets over four features need 12 coefficients and 0 or 3 intercepts. Absent coefficients
// count as length 0.
std::optional<ClaimDecision> weights_fit(const NodeView& node, int64_t t, int64_t f) {
  auto coefficients = node.floats_attr("coefficients");
  auto len = static_cast<int64_t>(coefficients ? coefficients->size() : 0);
  // t and f are at most INT32_MAX, so t * f fits 64 bits.
  if (t < 0 || t > kI32Max || len != t * f) {
    return ClaimDecision::decline(
        fmt::format("coefficients length {} must equal targets ({}) * features ({})", len, t, f));
  }
  auto intercepts = node.floats_attr("intercepts");
  if (intercepts && !intercepts->empty() && static_cast<int64_t>(intercepts->size()) != t) {
    return ClaimDecision::decline(
        fmt::format("intercepts length {} must equal targets ({})", intercepts->size(), t));
  }
  return std::nullopt;
}

std::optional<ClaimDecision> valid_post(const NodeView& node) {
  // The type is tested before the value is read, so a wrongly typed attribute gets its own decline
  // text.
  if (node.has_attr("post_transform") && node.attr_type("post_transform") != kAttrString) {
    return ClaimDecision::decline("post_transform must be STRING");
  }
  // The default must match the one the operators pass when they read the attribute.
  std::string post = node.string_attr("post_transform", "NONE");
  if (!known_post(post)) {
    return ClaimDecision::decline(
        fmt::format("unsupported post_transform {}", quoted_text(post, NulEscape::Zero)));
  }
  return std::nullopt;
}

// ---- Shared translation steps ----------------------------------------------------------

Result<std::vector<float>> floats(const NodeDesc& node, const char* name) {
  const auto* v = node.floats_attr(name);
  if (v == nullptr) {
    return fail(fmt::format("{}: required FLOATS attribute {} is missing", node.op_type, name));
  }
  return *v;
}

Result<Input2d> input_2d(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(mx::array x, ctx.input(node, 0));
  // Integer inputs lose exactness beyond 2^24: 16777217 becomes 16777216.
  if (x.dtype() != mx::float32) {
    KORVANE_ASSIGN(x, ctx.astype(x, mx::float32));
  }
  if (x.ndim() == 1) {
    // f is read before the reshape, because x is then replaced by the [1, F] array.
    int32_t f = x.shape(0);
    KORVANE_ASSIGN(x, ctx.reshape(x, {1, f}));
    return Input2d{x, 1, f};
  }
  if (x.ndim() != 2) return fail(fmt::format("{}: input must be rank 1 or 2", node.op_type));
  return Input2d{x, x.shape(0), x.shape(1)};
}

Result<mx::array> const_f32(TranslationContext& ctx, const float* data,
                            const std::vector<int32_t>& shape) {
  return ctx.from_host(data, shape, mx::float32);
}

// For x [8, 4] and t = 3, the weights are [3, 4], their transpose [4, 3] and the scores [8, 3].
// Coefficients are stored row by row, so target i starts at index i * f.
Result<mx::array> linear_scores(TranslationContext& ctx, const mx::array& x, int32_t f,
                                const std::vector<float>& coefficients,
                                const std::vector<float>& intercepts, int64_t t) {
  // t and f are at most INT32_MAX, so t * f fits 64 bits.
  auto len = static_cast<int64_t>(coefficients.size());
  // const_f32 receives a bare pointer and a shape, so the lengths must be proved here before
  // either list is handed over.
  if (t < 0 || t > kI32Max || len != t * f) {
    return fail(
        fmt::format("coefficients length {} must equal targets ({}) * features ({})", len, t, f));
  }
  if (!intercepts.empty() && static_cast<int64_t>(intercepts.size()) != t) {
    return fail(fmt::format("intercepts length {} must equal targets ({})", intercepts.size(), t));
  }
  auto t32 = static_cast<int32_t>(t);
  KORVANE_ASSIGN(mx::array w, const_f32(ctx, coefficients.data(), {t32, f}));
  KORVANE_ASSIGN(mx::array wt, ctx.transpose(w, {1, 0}));
  KORVANE_ASSIGN(mx::array s, ctx.matmul(x, wt));
  if (intercepts.empty()) return s;
  // The [t] vector broadcasts over the rows, adding one intercept to each column.
  KORVANE_ASSIGN(mx::array b, const_f32(ctx, intercepts.data(), {t32}));
  return ctx.add(s, b);
}

// The comparison is strict, so a score of exactly 0, or NaN, takes labels[0]. labels must hold at
// least two entries.
Result<mx::array> binary_labels(TranslationContext& ctx, const mx::array& s,
                                const std::vector<int64_t>& labels) {
  KORVANE_ASSIGN(mx::array mask, ctx.binary(mx::greater, s, ctx.scalar_f32(0.0f)));
  KORVANE_ASSIGN(mx::array l,
                 ctx.where_(mask, ctx.scalar_i64(labels[1]), ctx.scalar_i64(labels[0])));
  // Drops the single score column, [N, 1] to [N]; the element counts match only if s has one
  // column.
  return ctx.reshape(l, {s.shape(0)});
}

// For labels {10, 20, 30}, the row [0.2, 1.5, 0.7] has index 1 and yields 20. labels needs an
// entry for each score column.
Result<mx::array> argmax_labels(TranslationContext& ctx, const mx::array& scores,
                                const std::vector<int64_t>& labels) {
  KORVANE_ASSIGN(mx::array idx,
                 ctx.emit([&](const mx::Stream& s) { return mx::argmax(scores, 1, false, s); }));
  return labels_from_indices(ctx, labels, idx);
}

Result<mx::array> labels_from_indices(TranslationContext& ctx, const std::vector<int64_t>& labels,
                                      const mx::array& idx) {
  KORVANE_ASSIGN(mx::array table, ctx.from_host_i64(labels, {static_cast<int32_t>(labels.size())}));
  // The table is one-dimensional, so the result takes the shape of idx.
  return ctx.emit([&](const mx::Stream& s) { return mx::take(table, idx, s); });
}

namespace {

// Softmax in which scores within 1e-7 of zero get probability 0 and the rest share the total. The
// row [0, -1, -2] becomes about [0, 0.731, 0.269].
Result<mx::array> softmax_zero(TranslationContext& ctx, const mx::array& x) {
  KORVANE_ASSIGN(mx::array ax, ctx.unary(mx::abs, x));
  KORVANE_ASSIGN(mx::array mask, ctx.binary(mx::greater, ax, ctx.scalar_f32(1e-7f)));
  KORVANE_ASSIGN(mx::array m,
                 ctx.emit([&](const mx::Stream& s) { return mx::max(x, 1, true, s); }));
  // Subtracting the row maximum keeps exp at or below 1, so large scores do not overflow; the
  // shift cancels in the final division.
  KORVANE_ASSIGN(mx::array d, ctx.sub(x, m));
  KORVANE_ASSIGN(mx::array e, ctx.unary(mx::exp, d));
  KORVANE_ASSIGN(mx::array z, ctx.zeros_like(x));
  KORVANE_ASSIGN(mx::array w, ctx.where_(mask, e, z));
  KORVANE_ASSIGN(mx::array sum,
                 ctx.emit([&](const mx::Stream& s) { return mx::sum(w, 1, true, s); }));
  return ctx.binary(mx::divide, w, sum);
}

// sqrt(2) * erfinv(2x - 1), with Winitzki's approximation of erfinv.
Result<mx::array> probit(TranslationContext& ctx, const mx::array& x) {
  constexpr float kA = 0.147f;
  constexpr float kPi = 3.14159274f;
  KORVANE_ASSIGN(mx::array x2, ctx.mul(x, ctx.scalar_f32(2.0f)));
  KORVANE_ASSIGN(mx::array y, ctx.sub(x2, ctx.scalar_f32(1.0f)));
  // The square roots below lose the sign of y, so it is saved here and multiplied back in at the
  // end.
  KORVANE_ASSIGN(mx::array neg, ctx.binary(mx::less, y, ctx.scalar_f32(0.0f)));
  KORVANE_ASSIGN(mx::array sign, ctx.where_(neg, ctx.scalar_f32(-1.0f), ctx.scalar_f32(1.0f)));
  KORVANE_ASSIGN(mx::array yy, ctx.mul(y, y));
  KORVANE_ASSIGN(mx::array one_minus, ctx.sub(ctx.scalar_f32(1.0f), yy));
  // x must lie strictly between 0 and 1 for this log to be finite. It is then at most 0, which
  // keeps both later square roots on non-negative values, up to rounding.
  KORVANE_ASSIGN(mx::array l, ctx.unary(mx::log, one_minus));
  KORVANE_ASSIGN(mx::array half_l, ctx.mul(l, ctx.scalar_f32(0.5f)));
  // For x = 0.8413, l is about -0.627 and t about 4.017; the outer root is then about 0.707 and
  // the result about 1.0.
  KORVANE_ASSIGN(mx::array t, ctx.add(ctx.scalar_f32(2.0f / (kPi * kA)), half_l));
  KORVANE_ASSIGN(mx::array tt, ctx.mul(t, t));
  KORVANE_ASSIGN(mx::array l_over_a, ctx.binary(mx::divide, l, ctx.scalar_f32(kA)));
  KORVANE_ASSIGN(mx::array under, ctx.sub(tt, l_over_a));
  KORVANE_ASSIGN(mx::array r, ctx.unary(mx::sqrt, under));
  KORVANE_ASSIGN(mx::array rt, ctx.sub(r, t));
  KORVANE_ASSIGN(mx::array root, ctx.unary(mx::sqrt, rt));
  KORVANE_ASSIGN(mx::array e, ctx.mul(sign, root));
  return ctx.mul(e, ctx.scalar_f32(1.41421354f));
}

}  // namespace

// Softmax variants normalise along axis 1, within a row; LOGISTIC and PROBIT treat each score on
// its own.
Result<mx::array> transform(TranslationContext& ctx, const mx::array& scores,
                            const std::string& post) {
  if (post == "NONE") return scores;
  if (post == "LOGISTIC") return ctx.unary(mx::sigmoid, scores);
  if (post == "SOFTMAX") return ctx.softmax_axis(scores, 1);
  if (post == "SOFTMAX_ZERO") return softmax_zero(ctx, scores);
  if (post == "PROBIT") return probit(ctx, scores);
  return fail(fmt::format("unsupported post_transform {}", quoted_text(post, NulEscape::Zero)));
}

}  // namespace korvane_ep::onnx_ml_linear
