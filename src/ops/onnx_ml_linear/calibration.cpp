// Probabilities of a binary SVM: Platt scaling of the decision value, then
// LIBSVM's pairwise coupling for two classes, unrolled with a per-row stop.

#include <array>

#include "ops/onnx_ml_linear/onnx_ml_linear.h"

namespace korvane_ep::onnx_ml_linear {

namespace {

// The loop always builds this many steps, since no array value is read back to end it early;
// finished rows are frozen instead.
constexpr int kIterations = 100;
constexpr float kMinProb = 1e-7f;
constexpr float kMaxProb = 0.99999988f;  // 1 - 1e-7 in float32
constexpr float kTolerance = 0.0025f;

}  // namespace

// With r = 1 - sigmoid(a*d + b), the loop lowers (rc*p0 - r*p1)² while p0 + p1 stays 1. Its
// minimum is p0 = r, so column 0 tends to r and column 1 to 1 - r.
Result<mx::array> binary_probability(TranslationContext& ctx, const mx::array& d, float a,
                                     float b) {
  auto mul = [&](const mx::array& x, const mx::array& y) { return ctx.mul(x, y); };
  auto add = [&](const mx::array& x, const mx::array& y) { return ctx.add(x, y); };
  auto sub = [&](const mx::array& x, const mx::array& y) { return ctx.sub(x, y); };
  auto div = [&](const mx::array& x, const mx::array& y) { return ctx.binary(mx::divide, x, y); };
  mx::array one = ctx.scalar_f32(1.0f);
  mx::array two = ctx.scalar_f32(2.0f);

  KORVANE_ASSIGN(mx::array da, mul(d, ctx.keep(mx::array(a, mx::float32))));
  KORVANE_ASSIGN(mx::array f, add(da, ctx.keep(mx::array(b, mx::float32))));
  KORVANE_ASSIGN(mx::array sig, ctx.unary(mx::sigmoid, f));
  KORVANE_ASSIGN(mx::array z, sub(one, sig));
  // The clip keeps r and 1 - r above zero. Both squares sit on the diagonal of Q and are divisors
  // in the update below.
  KORVANE_ASSIGN(mx::array r, ctx.emit([&](const mx::Stream& s) {
    return mx::clip(z, ctx.scalar_f32(kMinProb), ctx.scalar_f32(kMaxProb), s);
  }));
  KORVANE_ASSIGN(mx::array rc, sub(one, r));
  KORVANE_ASSIGN(mx::array q00, mul(rc, rc));
  KORVANE_ASSIGN(mx::array q11, mul(r, r));
  KORVANE_ASSIGN(mx::array rcr, mul(rc, r));
  KORVANE_ASSIGN(mx::array q01, mul(rcr, ctx.scalar_f32(-1.0f)));
  // Q[t][u]: the coupling matrix by row.
  const std::array<std::array<mx::array, 2>, 2> q{{{q00, q01}, {q01, q11}}};

  KORVANE_ASSIGN(mx::array zeros, ctx.zeros_like(d));
  KORVANE_ASSIGN(mx::array half, add(zeros, ctx.scalar_f32(0.5f)));
  // Each row starts at [0.5, 0.5], in the shape of d.
  std::array<mx::array, 2> p{half, half};
  for (int it = 0; it < kIterations; ++it) {
    std::array<mx::array, 2> qp{half, half};
    for (int t = 0; t < 2; ++t) {
      KORVANE_ASSIGN(mx::array x0, mul(q[t][0], p[0]));
      KORVANE_ASSIGN(mx::array x1, mul(q[t][1], p[1]));
      KORVANE_ASSIGN(qp[t], add(x0, x1));
    }
    KORVANE_ASSIGN(mx::array y0, mul(p[0], qp[0]));
    KORVANE_ASSIGN(mx::array y1, mul(p[1], qp[1]));
    KORVANE_ASSIGN(mx::array pqp, add(y0, y1));

    // At the minimum both entries of Qp equal pQp, so the larger distance measures the error. For
    // r = 0.8 the first pass has Qp = [-0.06, 0.24], pQp = 0.09 and an error of 0.15, so the row
    // goes on.
    KORVANE_ASSIGN(mx::array e0, sub(qp[0], pqp));
    KORVANE_ASSIGN(mx::array e1, sub(qp[1], pqp));
    KORVANE_ASSIGN(mx::array a0, ctx.unary(mx::abs, e0));
    KORVANE_ASSIGN(mx::array a1, ctx.unary(mx::abs, e1));
    KORVANE_ASSIGN(mx::array err, ctx.binary(mx::maximum, a0, a1));
    KORVANE_ASSIGN(mx::array done, ctx.binary(mx::less, err, ctx.scalar_f32(kTolerance)));

    // The step works on a copy because p must survive unchanged for rows that are already done.
    std::array<mx::array, 2> w = p;
    for (int t = 0; t < 2; ++t) {
      const mx::array& qtt = q[t][t];
      // For r = 0.8 and t = 0, diff = 0.15 / 0.04 = 3.75 and scale = 4.75, which turns w from
      // [0.5, 0.5] into about [0.895, 0.105]. Dividing by scale restores the sum of 1.
      KORVANE_ASSIGN(mx::array gap, sub(pqp, qp[t]));
      KORVANE_ASSIGN(mx::array diff, div(gap, qtt));
      KORVANE_ASSIGN(w[t], add(w[t], diff));
      // pQp from the Qp_t of before this step.
      KORVANE_ASSIGN(mx::array dq, mul(diff, qtt));
      KORVANE_ASSIGN(mx::array qp2, mul(qp[t], two));
      KORVANE_ASSIGN(mx::array inner, add(dq, qp2));
      KORVANE_ASSIGN(mx::array grow, mul(diff, inner));
      KORVANE_ASSIGN(mx::array num, add(pqp, grow));
      KORVANE_ASSIGN(mx::array scale, add(one, diff));
      KORVANE_ASSIGN(mx::array scale2, mul(scale, scale));
      KORVANE_ASSIGN(pqp, div(num, scale2));
      // Qp is carried forward rather than recomputed, so the step for t = 1 sees the effect of t =
      // 0.
      for (int u = 0; u < 2; ++u) {
        KORVANE_ASSIGN(mx::array dqu, mul(diff, q[t][u]));
        KORVANE_ASSIGN(mx::array qpu, add(qp[u], dqu));
        KORVANE_ASSIGN(qp[u], div(qpu, scale));
      }
      for (int u = 0; u < 2; ++u) {
        KORVANE_ASSIGN(w[u], div(w[u], scale));
      }
    }
    for (int u = 0; u < 2; ++u) {
      // A done row keeps its p, so its error is the same on the next pass and it stays done.
      KORVANE_ASSIGN(p[u], ctx.where_(done, p[u], w[u]));
    }
  }
  return ctx.stack({p[0], p[1]}, 1);
}

}  // namespace korvane_ep::onnx_ml_linear
