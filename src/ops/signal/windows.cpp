// HannWindow, HammingWindow and BlackmanWindow: cosine sums over n / D.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/signal/signal.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::signal {

// The size has to be a constant because it fixes the output's length. periodic is held to 0 or 1
// because cosine_window treats any nonzero value as periodic.
ClaimDecision window_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, 1, 1, 1, 1, "expects 1 input and 1 output")) return *d;
  if (!const_scalar_int(node, 0)) {
    return ClaimDecision::decline("size must be a constant scalar initializer");
  }
  if (auto d = float_output_decline(node)) return *d;
  int64_t periodic = node.int_attr("periodic", 1);
  if (periodic != 0 && periodic != 1) {
    return ClaimDecision::decline(fmt::format("periodic must be 0 or 1, got {}", periodic));
  }
  return ClaimDecision::claim();
}

// Builds w[i] = a0 - a1 cos(p) + a2 cos(2p), with p = 2 pi i / D, over the indices 0 to n - 1. a1
// is passed positive and subtracted, so the first Hann sample is 0.5 - 0.5 = 0.
Status cosine_window(TranslationContext& ctx, const NodeDesc& node, double a0, double a1,
                     double a2) {
  KORVANE_ASSIGN(int64_t size, input_scalar_int(ctx, node, 0));
  // The size becomes the output's only dimension.
  KORVANE_ASSIGN(int32_t n, index_safety::shape_dim(size));
  KORVANE_TRY(index_safety::require_allocatable({n}, sizeof(float), "window"));
  // Periodic windows divide by n, symmetric ones by n - 1. For n = 4 the phases are 0, 1/4, 1/2
  // and 3/4 of a turn, against 0, 1/3, 2/3 and 1, so a symmetric window ends on the value it
  // starts with.
  int64_t denom = node.int_attr("periodic", 1) != 0 ? n : int64_t{n} - 1;
  // A symmetric window of one sample has the denominator 0: its phase is 0/0,
  // so the sample is NaN as the definition computes it.
  const double d = std::max(static_cast<double>(denom), 1.0);
  // NaN times index 0 is still NaN, which carries the 0/0 case through the product below.
  const float step = denom == 0 ? std::numeric_limits<float>::quiet_NaN()
                                : static_cast<float>(6.283185307179586 / d);

  KORVANE_ASSIGN(auto index, ctx.arange(0.0, static_cast<double>(n), 1.0, mx::float32));
  KORVANE_ASSIGN(auto phase, ctx.mul(index, ctx.scalar_f32(step)));
  KORVANE_ASSIGN(auto c1, ctx.emit([&](const mx::Stream& s) { return mx::cos(phase, s); }));
  KORVANE_ASSIGN(auto t1, ctx.mul(ctx.scalar_f32(static_cast<float>(a1)), c1));
  KORVANE_ASSIGN(auto w, ctx.sub(ctx.scalar_f32(static_cast<float>(a0)), t1));
  // Hann and Hamming pass exactly 0.0 here and skip the second cosine.
  if (a2 != 0.0) {
    KORVANE_ASSIGN(auto phase2, ctx.mul(phase, ctx.scalar_f32(2.0f)));
    KORVANE_ASSIGN(auto c2, ctx.emit([&](const mx::Stream& s) { return mx::cos(phase2, s); }));
    KORVANE_ASSIGN(auto t2, ctx.mul(ctx.scalar_f32(static_cast<float>(a2)), c2));
    KORVANE_ASSIGN(w, ctx.add(w, t2));
  }
  return bind_as_declared(ctx, node, w);
}

Status hann_op(TranslationContext& ctx, const NodeDesc& node) {
  return cosine_window(ctx, node, 0.5, 0.5, 0.0);
}

// The first sample is a0 - a1 = 0.08695652173, so this window does not start at zero as Hann does.
Status hamming_op(TranslationContext& ctx, const NodeDesc& node) {
  // The decimal constants, not 25/46 and 21/46.
  return cosine_window(ctx, node, 0.54347826086, 0.45652173913, 0.0);
}

Status blackman_op(TranslationContext& ctx, const NodeDesc& node) {
  return cosine_window(ctx, node, 0.42, 0.5, 0.08);
}

}  // namespace korvane_ep::signal
