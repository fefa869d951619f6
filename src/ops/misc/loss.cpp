// NegativeLogLikelihoodLoss and SoftmaxCrossEntropyLoss: one claim and one
// lowering, with or without the log-softmax over the class axis.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/misc/helpers.h"
#include "ops/misc/misc.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::misc {

namespace {

ClaimDecision loss_claim(const NodeView& node, bool softmax) {
  if (auto d = input_count_decline(node, 2, 3, "expects 2 or 3 inputs, got {}")) return *d;
  // Only the softmax form has the log-probability output.
  auto outs = softmax ? output_count_decline(node, 1, 2, "expects 1 to 2 outputs, got {}")
                      : output_count_decline(node, 1, 1, "expects 1 to 1 outputs, got {}");
  if (outs) return *outs;
  auto scores = node.input_info(0);
  auto targets = node.input_info(1);
  if (!scores || !targets) return ClaimDecision::decline(decline_text::kAnInputInfo);
  if (!is_mlx_float(scores->elem_type) || scores->shape.size() < 2 ||
      (targets->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 &&
       targets->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)) {
    return ClaimDecision::decline("scores must be rank >= 2 float and targets must be int32/int64");
  }
  if (node.input_present(2)) {
    auto w = node.input_info(2);
    if (!w || w->elem_type != scores->elem_type || w->shape.size() != 1) {
      return ClaimDecision::decline("weight must be rank-1 with the scores dtype");
    }
  }
  std::string reduction = node.string_attr("reduction", "mean");
  if (reduction != "mean" && reduction != "sum" && reduction != "none") {
    return ClaimDecision::decline(
        fmt::format("reduction must be mean, sum, or none (got {})", reduction));
  }
  return ClaimDecision::claim();
}

// Targets [N, d1, ...] must be the scores' shape [N, C, d1, ...] without axis 1,
// so the gather never broadcasts one into the other.
bool targets_fit(const mx::array& scores, const mx::array& t) {
  if (t.ndim() + 1 != scores.ndim()) return false;
  for (size_t i = 0; i < t.ndim(); ++i) {
    if (t.shape(static_cast<int>(i)) != scores.shape(static_cast<int>(i == 0 ? 0 : i + 1))) {
      return false;
    }
  }
  return true;
}

// The per-target losses reduced as the node asks: as they are, their sum,
// or their mean over the kept targets' weights (or count).
Status bind_reduced(TranslationContext& ctx, const NodeDesc& node, const mx::array& loss,
                    const std::optional<mx::array>& w, const std::optional<mx::array>& mask,
                    mx::Dtype dtype) {
  const std::string reduction = str_attr(node);
  if (reduction == "none") return ctx.bind_output(node, 0, loss);
  KORVANE_ASSIGN(auto total,
                 ctx.emit([&](const mx::Stream& s) { return mx::sum(loss, false, s); }));
  if (reduction == "sum") return ctx.bind_output(node, 0, total);

  mx::array divisor = total;
  if (w) {
    KORVANE_ASSIGN(divisor, ctx.emit([&](const mx::Stream& s) { return mx::sum(*w, false, s); }));
  } else if (mask) {
    KORVANE_ASSIGN(auto kept,
                   ctx.emit([&](const mx::Stream& s) { return mx::logical_not(*mask, s); }));
    KORVANE_ASSIGN(auto kept_f, ctx.astype(kept, dtype));
    KORVANE_ASSIGN(divisor,
                   ctx.emit([&](const mx::Stream& s) { return mx::sum(kept_f, false, s); }));
  } else {
    KORVANE_ASSIGN(divisor, ctx.astype(ctx.scalar_f32(static_cast<float>(loss.size())), dtype));
  }
  // A divisor of 0 (every target ignored or weighted 0) divides as floats do.
  KORVANE_ASSIGN(auto mean, ctx.binary(mx::divide, total, divisor));
  return ctx.bind_output(node, 0, mean);
}

Status loss_common(TranslationContext& ctx, const NodeDesc& node, bool softmax) {
  KORVANE_ASSIGN(auto scores, ctx.input(node, 0));
  KORVANE_ASSIGN(auto targets, ctx.input(node, 1));
  if (scores.ndim() < 2) {
    return fail(
        fmt::format("MLX: {} scores must have rank >= 2, got {}", node.op_type, scores.ndim()));
  }
  if (!targets_fit(scores, targets)) {
    return fail(fmt::format("MLX: {} targets do not match the scores without the class axis",
                            node.op_type));
  }
  const bool weighted = node.has_input(2) && !node.input(2)->name.empty();

  mx::array values = scores;
  if (softmax) {
    KORVANE_ASSIGN(
        auto lse, ctx.emit([&](const mx::Stream& s) { return mx::logsumexp(scores, 1, true, s); }));
    KORVANE_ASSIGN(values, ctx.sub(scores, lse));
    if (node.has_output(1)) KORVANE_TRY(ctx.bind_output(node, 1, values));
  }

  // Targets and ignore_index stay 64-bit: narrowed, a target or index
  // outside int32 would alias a class.
  KORVANE_ASSIGN(auto t, ctx.astype(targets, mx::int64));
  const bool has_ignore = node.int_attrs.count("ignore_index") != 0;
  std::optional<mx::array> mask;
  if (has_ignore) {
    const int64_t ignore = node.int_attr("ignore_index", 0);
    KORVANE_ASSIGN(auto m, ctx.binary(mx::equal, t, ctx.scalar_i64(ignore)));
    mask = m;
    KORVANE_ASSIGN(auto zeros, ctx.zeros_like(t));
    KORVANE_ASSIGN(t, ctx.where_(m, zeros, t));
  }

  // A target outside [-C, C - 1] (ignore_index aside) fails the run; a
  // negative one counts from the end, as ONNX Runtime's CPU provider (which
  // gathers by the target) reads it. It is clamped meanwhile, so it never
  // reads outside the scores or the weight.
  const int64_t classes = values.shape(1);
  if (t.size() > 0)
    KORVANE_TRY(index_safety::require_readable_extent(classes, node.op_type.c_str()));
  KORVANE_TRY(index_safety::require_index(ctx, t, classes, softmax ? "labels" : "target"));
  KORVANE_ASSIGN(auto tc, index_safety::clamp_for_read(ctx, t, classes));
  KORVANE_ASSIGN(auto idx, ctx.expand_dims(tc, 1));
  KORVANE_ASSIGN(auto picked_k, ctx.emit([&](const mx::Stream& s) {
    return mx::take_along_axis(values, idx, 1, s);
  }));
  KORVANE_ASSIGN(auto picked, ctx.squeeze(picked_k, 1));
  KORVANE_ASSIGN(auto loss, ctx.emit([&](const mx::Stream& s) { return mx::negative(picked, s); }));

  std::optional<mx::array> w;
  if (weighted) {
    KORVANE_ASSIGN(auto weight, ctx.input(node, 2));
    if (weight.ndim() != 1) {
      return fail(
          fmt::format("MLX: {} weight must have rank 1, got {}", node.op_type, weight.ndim()));
    }
    if (t.size() > 0) {
      KORVANE_TRY(index_safety::require_readable_extent(weight.shape(0), node.op_type.c_str()));
    }
    KORVANE_ASSIGN(auto wi, index_safety::clamp_for_read(ctx, t, weight.shape(0)));
    KORVANE_ASSIGN(auto wt, ctx.emit([&](const mx::Stream& s) { return mx::take(weight, wi, s); }));
    KORVANE_ASSIGN(loss, ctx.mul(loss, wt));
    w = wt;
  }
  if (mask) {
    KORVANE_ASSIGN(auto zl, ctx.zeros_like(loss));
    KORVANE_ASSIGN(loss, ctx.where_(*mask, zl, loss));
    if (w) {
      KORVANE_ASSIGN(auto zw, ctx.zeros_like(*w));
      KORVANE_ASSIGN(w, ctx.where_(*mask, zw, *w));
    }
  }

  return bind_reduced(ctx, node, loss, w, mask, scores.dtype());
}

}  // namespace

ClaimDecision nll_loss_claim(const NodeView& node) { return loss_claim(node, false); }
Status nll_loss_op(TranslationContext& ctx, const NodeDesc& node) {
  return loss_common(ctx, node, false);
}

ClaimDecision sce_loss_claim(const NodeView& node) { return loss_claim(node, true); }
Status sce_loss_op(TranslationContext& ctx, const NodeDesc& node) {
  return loss_common(ctx, node, true);
}

}  // namespace korvane_ep::misc
