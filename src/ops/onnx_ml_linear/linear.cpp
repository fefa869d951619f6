// LinearClassifier and LinearRegressor: X·Wᵀ + b, then post_transform.

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "engine/plan.h"
#include "ops/onnx_ml_linear/onnx_ml_linear.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::onnx_ml_linear {

// Declines whatever linear_classifier_op could not lower, so the shape and length rules here have
// to stay in step with the op and with linear_scores.
ClaimDecision linear_classifier_claim(const NodeView& node) {
  int64_t n = 0;
  int64_t f = 0;
  if (auto d = model_io(node, 2, n, f)) return *d;
  auto labels = node.output_info(0);
  auto scores = node.output_info(1);
  if (!labels || !scores) return ClaimDecision::decline(decline_text::kLabelScoreInfo);
  if (!is_tensor_of(*labels, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {n})) {
    return ClaimDecision::decline(kLabelsInt64);
  }
  if (!scores->has_shape || scores->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      scores->shape.size() != 2 || scores->shape[0] != n || scores->shape[1] <= 0) {
    return ClaimDecision::decline("scores output must be float [N,C]");
  }
  // The mere presence of string labels declines the node, even when integer labels are given too.
  if (node.has_attr("classlabels_strings")) {
    return ClaimDecision::decline(kStringLabels);
  }
  auto classes = node.ints_attr("classlabels_ints");
  if (!classes || classes->size() < 2) {
    return ClaimDecision::decline(kIntegerLabels);
  }
  if (auto d = require_floats(node, {"coefficients", "intercepts"})) return *d;
  // The number of score columns is taken from the intercepts, so an empty list gives t = 0 and is
  // declined below.
  auto t =
      static_cast<int64_t>(node.floats_attr("intercepts").value_or(std::vector<float>{}).size());
  auto c = static_cast<int64_t>(classes->size());
  // Two layouts pass: one score column for two classes, or one column per class. Three labels with
  // one intercept are declined, while two labels with two intercepts take the per-class path.
  if (!(t == 1 && c == 2) && !(t >= 2 && t == c)) {
    return ClaimDecision::decline("class labels/intercepts are inconsistent");
  }
  if (auto d = weights_fit(node, t, f)) return *d;
  if (auto d = valid_post(node)) return *d;
  return ClaimDecision::claim();
}

// Forms the raw scores once, then derives labels and reported scores from them separately. Output
// 0 is the labels, output 1 the scores.
Status linear_classifier_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(Input2d in, input_2d(ctx, node));
  KORVANE_ASSIGN(auto coefficients, floats(node, "coefficients"));
  KORVANE_ASSIGN(auto intercepts, floats(node, "intercepts"));
  const auto* classes = node.ints_attr("classlabels_ints");
  if (classes == nullptr) return fail("LinearClassifier: classlabels_ints is required");
  auto t = static_cast<int64_t>(intercepts.size());
  auto c = static_cast<int64_t>(classes->size());
  // Repeats the claim's layout rule, because binary_labels reads labels[0] and labels[1] and
  // argmax_labels needs one label per column.
  bool binary = t == 1 && c == 2;
  if (!binary && !(t >= 2 && t == c)) {
    return fail("LinearClassifier: class labels/intercepts are inconsistent");
  }
  std::string post = node.string_attr("post_transform", "NONE");
  KORVANE_ASSIGN(mx::array s, linear_scores(ctx, in.x, in.f, coefficients, intercepts, t));

  // Placeholders that both branches overwrite.
  mx::array labels = s;
  mx::array scores = s;
  if (binary) {
    KORVANE_ASSIGN(labels, binary_labels(ctx, s, *classes));
    // The binary form reports [P(not), P(class 1)] and only LOGISTIC maps the
    // raw score; every other transform keeps [1 - s, s].
    if (post == "LOGISTIC") {
      // sigmoid(-s) equals 1 - sigmoid(s) but keeps small values: at s = 20 it gives about 2e-9,
      // where the subtraction would round to 0 in float32.
      KORVANE_ASSIGN(mx::array neg, ctx.mul(s, ctx.scalar_f32(-1.0f)));
      KORVANE_ASSIGN(mx::array a, ctx.unary(mx::sigmoid, neg));
      KORVANE_ASSIGN(mx::array b, ctx.unary(mx::sigmoid, s));
      KORVANE_ASSIGN(scores, ctx.concat2(a, b, 1));
    } else {
      // The label threshold is still s > 0 here, so s = 0.3 reports [0.7, 0.3] together with the
      // second label.
      KORVANE_ASSIGN(mx::array a, ctx.sub(ctx.scalar_f32(1.0f), s));
      KORVANE_ASSIGN(scores, ctx.concat2(a, s, 1));
    }
  } else {
    // Labels come from the raw scores, before the transform.
    KORVANE_ASSIGN(labels, argmax_labels(ctx, s, *classes));
    KORVANE_ASSIGN(scores, transform(ctx, s, post));
  }
  KORVANE_TRY(ctx.bind_output(node, 0, labels));
  return ctx.bind_output(node, 1, scores);
}

// Unlike the classifier, the column count comes from the targets attribute, 1 when absent, and
// intercepts may be missing.
ClaimDecision linear_regressor_claim(const NodeView& node) {
  int64_t n = 0;
  int64_t f = 0;
  if (auto d = model_io(node, 1, n, f)) return *d;
  int64_t targets = node.int_attr("targets", 1);
  // The upper bound lets the count become an int32 dimension and keeps targets * features within
  // 64 bits.
  if (targets < 1 || targets > kI32Max) return ClaimDecision::decline("targets must be positive");
  auto y = node.output_info(0);
  if (!y) return ClaimDecision::decline(decline_text::kOutputInfoShort);
  if (!is_tensor_of(*y, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {n, targets})) {
    return ClaimDecision::decline("output must be float [N,targets]");
  }
  if (auto d = require_floats(node, {"coefficients"})) return *d;
  // The type is tested only when the attribute exists; its length is left to weights_fit.
  if (node.has_attr("intercepts") && node.attr_type("intercepts") != kAttrFloats) {
    return ClaimDecision::decline("intercepts must be FLOATS");
  }
  // With targets = 2 and 3 features this asks for 6 coefficients and either no intercepts or 2.
  if (auto d = weights_fit(node, targets, f)) return *d;
  if (auto d = valid_post(node)) return *d;
  return ClaimDecision::claim();
}

// Computes one score column per target, then applies post_transform to the whole [N, targets]
// array, so a softmax runs across the targets of a row.
Status linear_regressor_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(Input2d in, input_2d(ctx, node));
  int64_t targets = node.int_attr("targets", 1);
  // Only the int32 range is tested here; a negative count is refused by linear_scores.
  if (targets < std::numeric_limits<int32_t>::min() || targets > kI32Max) {
    return fail("LinearRegressor: targets exceeds i32");
  }
  KORVANE_ASSIGN(auto coefficients, floats(node, "coefficients"));
  const auto* given = node.floats_attr("intercepts");
  // Missing intercepts become an empty list, which linear_scores takes as no bias to add.
  std::vector<float> intercepts = given != nullptr ? *given : std::vector<float>{};
  KORVANE_ASSIGN(mx::array s, linear_scores(ctx, in.x, in.f, coefficients, intercepts, targets));
  KORVANE_ASSIGN(mx::array y, transform(ctx, s, node.string_attr("post_transform", "NONE")));
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::onnx_ml_linear
