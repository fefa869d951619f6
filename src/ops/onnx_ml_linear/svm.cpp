// Support-vector kernels, SVMRegressor and SVMClassifier.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

#include "engine/plan.h"
#include "ops/onnx_ml_linear/onnx_ml_linear.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::onnx_ml_linear {

namespace {

// Shared by both uses of svm_kernel: kernel models pass support vectors, while the linear
// regressor passes its coefficients as a single vector, which is why the text names both
// attributes.
constexpr const char* kLengthMismatch =
    "support_vectors/coefficients length does not match static dimensions";

// x·gamma + coef0 of the Gram matrix g.
Result<mx::array> scaled_gram(TranslationContext& ctx, const mx::array& g,
                              const std::vector<float>& p) {
  // Reads p[0] and p[1] without a size check, so svm_kernel must have confirmed three parameters
  // first. The degree in p[2] is left to the POLY branch.
  KORVANE_ASSIGN(mx::array a, ctx.mul(g, ctx.scalar_f32(p[0])));
  return ctx.add(a, ctx.scalar_f32(p[1]));
}

}  // namespace

// ---- Kernels ---------------------------------------------------------------------------

std::optional<ClaimDecision> svm_kernel_claim(const NodeView& node) {
  std::string kernel = node.string_attr("kernel_type", "LINEAR");
  // An empty optional means no objection, so the calling claim carries on with its own checks.
  // LINEAR needs no parameters and passes whatever kernel_params holds.
  if (kernel == "LINEAR") return std::nullopt;
  if (kernel == "RBF" || kernel == "POLY" || kernel == "SIGMOID") {
    // Only the attribute type is tested here; svm_params enforces the count of three when the node
    // is translated.
    if (node.attr_type("kernel_params") != kAttrFloats) {
      return ClaimDecision::decline("non-linear kernels require FLOATS kernel_params");
    }
    return std::nullopt;
  }
  return ClaimDecision::decline(
      fmt::format("unsupported kernel_type {}", quoted_text(kernel, NulEscape::Zero)));
}

// Returns a copy of kernel_params. LINEAR accepts a missing attribute as an empty vector and does
// not check the length, while any other kernel name needs exactly three values, because svm_kernel
// indexes gamma, coef0 and degree by position.
Result<std::vector<float>> svm_params(const NodeDesc& node, const std::string& kernel) {
  const auto* p = node.floats_attr("kernel_params");
  if (kernel == "LINEAR") return p != nullptr ? *p : std::vector<float>{};
  if (p == nullptr || p->size() != 3) {
    return fail(fmt::format("{}: kernel_params must contain gamma, coef0, degree", node.op_type));
  }
  return *p;
}

// Builds the [N,n] matrix of kernel values between the N rows of x and the n vectors packed row by
// row in sv, each f wide. Callers multiply this matrix by coefficients, so column order must stay
// the order of the support vectors.
Result<mx::array> svm_kernel(TranslationContext& ctx, const mx::array& x,
                             const std::vector<float>& sv, int64_t n, int32_t f,
                             const std::string& kernel, const std::vector<float>& params) {
  // The range test on n comes first, so n * f is a product of two 32-bit values and cannot
  // overflow int64. With n = 3 and f = 4, sv must hold exactly 12 floats; this also keeps
  // const_f32 from reading past the buffer.
  if (n < 0 || n > kI32Max || static_cast<int64_t>(sv.size()) != n * f) {
    return fail(kLengthMismatch);
  }
  KORVANE_ASSIGN(mx::array v, const_f32(ctx, sv.data(), {static_cast<int32_t>(n), f}));
  bool nonlinear = kernel == "RBF" || kernel == "POLY" || kernel == "SIGMOID";
  // Guards the params[0] to params[2] reads below, whichever caller supplied the vector.
  if (nonlinear && params.size() != 3) {
    return fail("MLX: SVM kernel_params must contain gamma, coef0, degree");
  }
  // RBF is exp(-gamma * |x - v|^2). Shapes [N,1,f] and [1,n,f] broadcast to [N,n,f], and summing
  // axis 2 leaves [N,n], so the intermediate holds N * n * f elements. For x = (1,2), v = (0,0)
  // and gamma = 0.5 the sum is 5 and the result exp(-2.5).
  if (kernel == "RBF") {
    KORVANE_ASSIGN(mx::array xe, ctx.expand_dims(x, 1));
    KORVANE_ASSIGN(mx::array ve, ctx.expand_dims(v, 0));
    KORVANE_ASSIGN(mx::array d, ctx.sub(xe, ve));
    KORVANE_ASSIGN(mx::array dd, ctx.mul(d, d));
    KORVANE_ASSIGN(mx::array q,
                   ctx.emit([&](const mx::Stream& s) { return mx::sum(dd, 2, false, s); }));
    KORVANE_ASSIGN(mx::array e, ctx.mul(q, ctx.scalar_f32(-params[0])));
    return ctx.unary(mx::exp, e);
  }
  // The remaining kernels all start from plain dot products: [N,f] times [f,n] gives [N,n].
  KORVANE_ASSIGN(mx::array vt, ctx.transpose(v, {1, 0}));
  KORVANE_ASSIGN(mx::array g, ctx.matmul(x, vt));
  if (kernel == "LINEAR") return g;
  if (kernel == "POLY") {
    // POLY is (gamma * x·v + coef0) ^ degree. With x·v = 2, gamma = 0.5, coef0 = 1 and degree = 3,
    // the base is 2 and the result 8.
    KORVANE_ASSIGN(mx::array a, scaled_gram(ctx, g, params));
    return ctx.binary(mx::power, a, ctx.scalar_f32(params[2]));
  }
  if (kernel == "SIGMOID") {
    KORVANE_ASSIGN(mx::array a, scaled_gram(ctx, g, params));
    return ctx.unary(mx::tanh, a);
  }
  return fail(fmt::format("unsupported SVM kernel_type {}", quoted_text(kernel, NulEscape::Zero)));
}

// ---- SVMRegressor ------------------------------------------------------------------------

ClaimDecision svm_regressor_claim(const NodeView& node) {
  // Both sizes are filled in by model_io; n then fixes the expected output shape.
  int64_t n = 0;
  int64_t f = 0;
  if (auto d = model_io(node, 1, n, f)) return *d;
  auto y = node.output_info(0);
  if (!y) return ClaimDecision::decline(decline_text::kOutputInfoShort);
  if (!is_tensor_of(*y, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {n, 1})) {
    return ClaimDecision::decline("output must be float [N,1]");
  }
  if (auto d = require_floats(node, {"coefficients", "rho"})) return *d;
  // A missing n_supports counts as 0, which selects the linear form, and support_vectors is then
  // not required.
  int64_t supports = node.int_attr("n_supports", 0);
  if (supports < 0 || supports > kI32Max) return ClaimDecision::decline("n_supports is invalid");
  if (supports > 0) {
    if (auto d = require_floats(node, {"support_vectors"})) return *d;
  }
  if (auto d = svm_kernel_claim(node)) return *d;
  if (auto d = valid_post(node)) return *d;
  return ClaimDecision::claim();
}

// Computes K·a + rho[0], or X·w + rho[0] when there are no support vectors, then turns the [N,1]
// result into either a one-class sign or a post-transformed score.
Status svm_regressor_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(Input2d in, input_2d(ctx, node));
  KORVANE_ASSIGN(auto coefficients, floats(node, "coefficients"));
  KORVANE_ASSIGN(auto rho, floats(node, "rho"));
  // rho[0] is read unconditionally further down, in both forms.
  if (rho.empty()) return fail("SVMRegressor: rho must not be empty");
  int64_t supports = node.int_attr("n_supports", 0);
  std::string kernel = node.string_attr("kernel_type", "LINEAR");
  // Runs before the form is chosen, so a non-linear kernel_type with bad parameters fails the node
  // even when n_supports is 0.
  KORVANE_ASSIGN(auto params, svm_params(node, kernel));

  // Only a starting value; both branches below replace it.
  mx::array s = in.x;
  // Treating the weights as one vector of in.f values yields X·w with shape [N,1], and svm_kernel
  // rejects any other coefficient count. The node's kernel_type plays no part in this form.
  if (supports < 1) {
    // The linear form: the coefficients are one weight row over the features.
    KORVANE_ASSIGN(s, svm_kernel(ctx, in.x, coefficients, 1, in.f, "LINEAR", {}));
  } else {
    // Must precede the narrowing cast that shapes the coefficient column.
    if (supports > kI32Max) return fail("SVMRegressor: n_supports exceeds i32");
    if (static_cast<int64_t>(coefficients.size()) != supports) {
      return fail("SVMRegressor: coefficients length must equal n_supports");
    }
    KORVANE_ASSIGN(auto sv, floats(node, "support_vectors"));
    KORVANE_ASSIGN(mx::array k, svm_kernel(ctx, in.x, sv, supports, in.f, kernel, params));
    KORVANE_ASSIGN(mx::array a,
                   const_f32(ctx, coefficients.data(), {static_cast<int32_t>(supports), 1}));
    // [N,supports] times [supports,1] gives one weighted sum per row.
    KORVANE_ASSIGN(s, ctx.matmul(k, a));
  }
  KORVANE_ASSIGN(s, ctx.add(s, ctx.scalar_f32(rho[0])));

  mx::array y = s;
  // One-class models output only 1 or -1 and skip post_transform. The comparison is strict, so a
  // score of exactly 0 gives -1.
  if (node.int_attr("one_class", 0) != 0) {
    KORVANE_ASSIGN(mx::array pos, ctx.binary(mx::greater, s, ctx.scalar_f32(0.0f)));
    KORVANE_ASSIGN(y, ctx.where_(pos, ctx.scalar_f32(1.0f), ctx.scalar_f32(-1.0f)));
  } else {
    KORVANE_ASSIGN(y, transform(ctx, s, node.string_attr("post_transform", "NONE")));
  }
  KORVANE_ASSIGN(y, ctx.reshape(y, {in.n, 1}));
  return ctx.bind_output(node, 0, y);
}

// ---- SVMClassifier -------------------------------------------------------------------------

namespace {

// The sum of vectors_per_class, saturated far from the 64-bit limits (an
// entry beyond the 32-bit range fails every later check anyway).
int64_t support_total(const std::vector<int64_t>& per_class) {
  // Clamping both the entry and the running sum to 2^40 keeps each addition within 2^41, so it
  // cannot overflow. For {5, INT64_MAX} the result is 2^40, which is still above the i32 limit
  // that svm_kernel applies to its vector count.
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t total = 0;
  for (int64_t v : per_class)
    total = std::clamp<int64_t>(total + std::clamp(v, -kCap, kCap), -kCap, kCap);
  return total;
}

// The score width: one column per class, or one per class pair for a
// multi-class kernel model without probabilities.
int64_t score_width(int64_t c, bool linear, bool has_prob) {
  // A two-class kernel model has a single pair but still reports two columns, which
  // svm_classifier_op builds from that one decision.
  if (has_prob || c == 2 || linear) return c;
  // Four classes give 4 * 3 / 2 = 6 columns, one for each decision that pairwise_scores emits.
  return c * (c - 1) / 2;
}

// Pairs run (0,1), (0,2), ..., (1,2), ..., the same order that indexes rho. Each pair casts one
// vote per row, so a row's votes add up to the number of pairs.
struct Pairwise {
  std::vector<mx::array> decisions;  // one [N] per class pair, in pair order
  std::vector<mx::array> votes;  // one int32 [N] per class
};

// One-vs-one decision values of LIBSVM's layout, with a vote per pair for
// its winner (i when d > 0, else j).
Result<Pairwise> pairwise_scores(TranslationContext& ctx, const mx::array& k,
                                 const std::vector<float>& coefficients,
                                 const std::vector<float>& rho,
                                 const std::vector<int64_t>& per_class) {
  // First column of each class in k, since support vectors are grouped by class. For per_class
  // {2,3,1} the starts are 0, 2, 5 and total ends at 6.
  std::vector<int32_t> starts;
  int64_t total = 0;
  for (int64_t v : per_class) {
    // v is bounded before it is added, and total never exceeds kI32Max, so the sum cannot overflow
    // and the casts to int32 keep their value.
    if (v < 0 || v > kI32Max || total + v > kI32Max) {
      return fail("SVMClassifier: invalid vectors_per_class");
    }
    starts.push_back(static_cast<int32_t>(total));
    total += v;
  }
  auto c = static_cast<int64_t>(per_class.size());
  // Coefficients form c - 1 rows of total columns, and rho has one entry per pair. For {2,3,1}
  // that is 2 * 6 = 12 coefficients and 3 rho values. The pointer arithmetic and rho[pair] below
  // rely on this check.
  if (static_cast<int64_t>(coefficients.size()) != (c - 1) * total ||
      static_cast<int64_t>(rho.size()) != c * (c - 1) / 2) {
    return fail("SVMClassifier: coefficients/rho dimensions are inconsistent");
  }
  int32_t n = k.shape(0);
  Pairwise out;
  for (int64_t i = 0; i < c; ++i) {
    KORVANE_ASSIGN(mx::array z, ctx.zeros({n}, mx::int32));
    out.votes.push_back(z);
  }
  // Both are int32 to match the vote counters, and are created once for use by every pair.
  mx::array one = ctx.keep(mx::array(1, mx::int32));
  mx::array zero = ctx.keep(mx::array(0, mx::int32));
  size_t pair = 0;
  for (int64_t i = 0; i < c; ++i) {
    // pair advances together with j, which keeps rho[pair] and the order of decisions in step.
    for (int64_t j = i + 1; j < c; ++j, ++pair) {
      auto ni = static_cast<int32_t>(per_class[i]);
      auto nj = static_cast<int32_t>(per_class[j]);
      // Each slice takes the kernel columns of one class only; support vectors of other classes
      // have no influence on this pair.
      KORVANE_ASSIGN(mx::array ki, ctx.slice(k, {0, starts[i]}, {n, starts[i] + ni}));
      KORVANE_ASSIGN(mx::array kj, ctx.slice(k, {0, starts[j]}, {n, starts[j] + nj}));
      // Within bounds: (j - 1) * total + starts[i] + ni <= (c - 1) * total.
      const float* ci = coefficients.data() + (j - 1) * total + starts[i];
      // A class has no coefficient row against itself, so opponents after it shift down by one:
      // class i uses row j - 1 and class j uses row i. For pair (0,2) of {2,3,1}, ci starts at 1 *
      // 6 + 0 = 6 and cj at 0 * 6 + 5 = 5.
      const float* cj = coefficients.data() + i * total + starts[j];
      KORVANE_ASSIGN(mx::array ai, const_f32(ctx, ci, {ni, 1}));
      KORVANE_ASSIGN(mx::array aj, const_f32(ctx, cj, {nj, 1}));
      KORVANE_ASSIGN(mx::array di, ctx.matmul(ki, ai));
      KORVANE_ASSIGN(mx::array dj, ctx.matmul(kj, aj));
      KORVANE_ASSIGN(mx::array dsum, ctx.add(di, dj));
      // rho is added, not subtracted.
      KORVANE_ASSIGN(mx::array dr, ctx.add(dsum, ctx.scalar_f32(rho[pair])));
      KORVANE_ASSIGN(mx::array d, ctx.reshape(dr, {n}));
      // A decision of exactly 0 is not greater than 0, so its vote goes to class j.
      KORVANE_ASSIGN(mx::array mask, ctx.binary(mx::greater, d, ctx.scalar_f32(0.0f)));
      KORVANE_ASSIGN(mx::array vi, ctx.where_(mask, one, zero));
      KORVANE_ASSIGN(mx::array vj, ctx.where_(mask, zero, one));
      KORVANE_ASSIGN(out.votes[i], ctx.add(out.votes[i], vi));
      KORVANE_ASSIGN(out.votes[j], ctx.add(out.votes[j], vj));
      out.decisions.push_back(d);
    }
  }
  return out;
}

// Linear form: one weight row per class plus the common bias rho[0].
Status svm_linear_classifier(TranslationContext& ctx, const NodeDesc& node, const Input2d& in,
                             const std::vector<int64_t>& classes,
                             const std::vector<float>& coefficients, const std::vector<float>& rho,
                             const std::string& post) {
  auto c = static_cast<int64_t>(classes.size());
  // Needs one weight per class and feature; rho must have an entry because rho[0] is read below.
  if (static_cast<int64_t>(coefficients.size()) != c * in.f || rho.empty()) {
    return fail("SVMClassifier: invalid linear coefficients/rho");
  }
  KORVANE_ASSIGN(mx::array w, linear_scores(ctx, in.x, in.f, coefficients, {}, c));
  // The same bias is added to each column, so it does not change which class scores highest, but
  // it does move the scores against the binary thresholds below.
  KORVANE_ASSIGN(mx::array s, ctx.add(w, ctx.scalar_f32(rho[0])));
  mx::array labels = s;
  if (c == 2) {
    KORVANE_ASSIGN(mx::array idx,
                   ctx.emit([&](const mx::Stream& st) { return mx::argmax(s, 1, false, st); }));
    KORVANE_ASSIGN(mx::array best, labels_from_indices(ctx, classes, idx));
    KORVANE_ASSIGN(mx::array m,
                   ctx.emit([&](const mx::Stream& st) { return mx::max(s, 1, false, st); }));
    // A NaN weight fails the test, so it counts as negative.
    bool all_positive = true;
    for (float v : coefficients) all_positive = all_positive && v >= 0.0f;
    mx::array test = m;
    // The top score picks classes[1] when it passes the threshold; otherwise the argmax label
    // stands. Without negative weights the threshold is 0.5 inclusive, else anything above 0. A
    // top score of 0.3 therefore selects classes[1] with mixed-sign weights but keeps the argmax
    // label with non-negative ones.
    if (all_positive) {
      KORVANE_ASSIGN(test, ctx.binary(mx::greater_equal, m, ctx.scalar_f32(0.5f)));
    } else {
      KORVANE_ASSIGN(test, ctx.binary(mx::greater, m, ctx.scalar_f32(0.0f)));
    }
    KORVANE_ASSIGN(labels, ctx.where_(test, ctx.scalar_i64(classes[1]), best));
  } else {
    KORVANE_ASSIGN(labels, argmax_labels(ctx, s, classes));
  }
  // Labels were taken from the raw s, so post_transform affects only the scores output.
  KORVANE_ASSIGN(mx::array scores, transform(ctx, s, post));
  KORVANE_TRY(ctx.bind_output(node, 0, labels));
  return ctx.bind_output(node, 1, scores);
}

}  // namespace

// Works out the model form first, because the expected width of the scores output depends on it,
// and only then checks the attributes that form needs.
ClaimDecision svm_classifier_claim(const NodeView& node) {
  int64_t n = 0;
  int64_t f = 0;
  if (auto d = model_io(node, 2, n, f)) return *d;
  if (node.has_attr("classlabels_strings")) {
    return ClaimDecision::decline(kStringLabels);
  }
  auto classes = node.ints_attr("classlabels_ints");
  if (!classes || classes->size() < 2) {
    return ClaimDecision::decline(kIntegerLabels);
  }
  auto labels = node.output_info(0);
  auto scores = node.output_info(1);
  if (!labels || !scores) return ClaimDecision::decline(decline_text::kLabelScoreInfo);
  if (!is_tensor_of(*labels, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {n})) {
    return ClaimDecision::decline(kLabelsInt64);
  }
  auto c = static_cast<int64_t>(classes->size());
  // A missing vectors_per_class becomes an empty list, whose sum of 0 marks the model as linear.
  std::vector<int64_t> per_class =
      node.ints_attr("vectors_per_class").value_or(std::vector<int64_t>{});
  bool linear = support_total(per_class) < 1;
  bool has_a = node.has_attr("prob_a");
  bool has_b = node.has_attr("prob_b");
  // Either probability attribute is enough to set the width here; having just one of them is
  // declined further down.
  int64_t w = score_width(c, linear, has_a || has_b);
  if (!is_tensor_of(*scores, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {n, w})) {
    return ClaimDecision::decline(fmt::format("scores output must be float [N,{}]", w));
  }
  if (auto d = require_floats(node, {"coefficients", "rho"})) return *d;
  if (!linear) {
    // A kernel model needs one non-negative count per class, because the counts locate each
    // class's block of support vectors.
    bool valid = static_cast<int64_t>(per_class.size()) == c;
    for (int64_t v : per_class) valid = valid && v >= 0;
    if (!valid) return ClaimDecision::decline("invalid vectors_per_class");
    if (auto d = require_floats(node, {"support_vectors"})) return *d;
  }
  if (has_a != has_b) return ClaimDecision::decline("prob_a and prob_b must be provided together");
  if (has_a) {
    // Calibration uses a single A and B, which fits the one decision of a two-class model.
    if (c != 2) {
      return ClaimDecision::decline(
          "multiclass prob_a/prob_b calibration is conservatively unsupported");
    }
    if (auto d = require_floats(node, {"prob_a", "prob_b"})) return *d;
  }
  if (auto d = svm_kernel_claim(node)) return *d;
  if (auto d = valid_post(node)) return *d;
  return ClaimDecision::claim();
}

// Translates the node along one of two routes. The linear route scores with per-class weights; the
// kernel route builds the kernel matrix, runs the pairwise votes, takes labels from the votes and
// derives scores from the pair decisions.
Status svm_classifier_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(Input2d in, input_2d(ctx, node));
  const auto* classes = node.ints_attr("classlabels_ints");
  if (classes == nullptr) return fail("SVMClassifier: classlabels_ints is required");
  if (classes->size() < 2) {
    return fail("SVMClassifier: at least two integer class labels are required");
  }
  KORVANE_ASSIGN(auto coefficients, floats(node, "coefficients"));
  KORVANE_ASSIGN(auto rho, floats(node, "rho"));
  const auto* given = node.ints_attr("vectors_per_class");
  std::vector<int64_t> per_class = given != nullptr ? *given : std::vector<int64_t>{};
  std::string post = node.string_attr("post_transform", "NONE");
  int64_t total = support_total(per_class);
  // Taken when vectors_per_class is absent or all zero. It returns before support_vectors and the
  // kernel attributes are read, so a linear model does not need them.
  if (total == 0) {
    return svm_linear_classifier(ctx, node, in, *classes, coefficients, rho, post);
  }

  auto c = static_cast<int64_t>(classes->size());
  // One count per label makes vote column i correspond to classes[i].
  if (static_cast<int64_t>(per_class.size()) != c) {
    return fail("SVMClassifier: vectors_per_class must match class count");
  }
  KORVANE_ASSIGN(auto sv, floats(node, "support_vectors"));
  std::string kernel = node.string_attr("kernel_type", "LINEAR");
  KORVANE_ASSIGN(auto params, svm_params(node, kernel));
  KORVANE_ASSIGN(mx::array k, svm_kernel(ctx, in.x, sv, total, in.f, kernel, params));
  KORVANE_ASSIGN(Pairwise pw, pairwise_scores(ctx, k, coefficients, rho, per_class));
  // Stacking on axis 1 gives [N,c]. Labels follow the vote counts, so neither calibration nor
  // post_transform can change them.
  KORVANE_ASSIGN(mx::array votes, ctx.stack(pw.votes, 1));
  KORVANE_ASSIGN(mx::array labels, argmax_labels(ctx, votes, *classes));

  const auto* pa = node.floats_attr("prob_a");
  const auto* pb = node.floats_attr("prob_b");
  // Empty attributes count as absent. Once either one has values, both must hold exactly one.
  bool calibrated = (pa != nullptr && !pa->empty()) || (pb != nullptr && !pb->empty());
  // A starting value only; each branch below assigns the real scores.
  mx::array scores = labels;
  if (calibrated) {
    if (c != 2 || pa == nullptr || pb == nullptr || pa->size() != 1 || pb->size() != 1) {
      return fail("SVMClassifier: probability calibration is supported only for binary models");
    }
    KORVANE_ASSIGN(mx::array p, binary_probability(ctx, pw.decisions[0], (*pa)[0], (*pb)[0]));
    KORVANE_ASSIGN(scores, transform(ctx, p, post));
  } else if (c == 2) {
    // The single [N] decision becomes a column so it can be joined on axis 1. Under NONE, d = 0.8
    // gives the row (-0.8, 0.8).
    KORVANE_ASSIGN(mx::array d, ctx.reshape(pw.decisions[0], {in.n, 1}));
    KORVANE_ASSIGN(mx::array neg, ctx.mul(d, ctx.scalar_f32(-1.0f)));
    if (post == "NONE") {
      KORVANE_ASSIGN(scores, ctx.concat2(neg, d, 1));
    } else if (post == "LOGISTIC") {
      // sigmoid(-d) equals 1 - sigmoid(d), so the two columns add up to 1.
      KORVANE_ASSIGN(mx::array a, ctx.unary(mx::sigmoid, neg));
      KORVANE_ASSIGN(mx::array b, ctx.unary(mx::sigmoid, d));
      KORVANE_ASSIGN(scores, ctx.concat2(a, b, 1));
    } else {
      // Every other post_transform value lands here and uses d itself: 0.3 gives (0.7, 0.3).
      KORVANE_ASSIGN(mx::array a, ctx.sub(ctx.scalar_f32(1.0f), d));
      KORVANE_ASSIGN(scores, ctx.concat2(a, d, 1));
    }
  } else {
    // One column per pair, which matches the width score_width returns for this case.
    KORVANE_ASSIGN(mx::array all, ctx.stack(pw.decisions, 1));
    KORVANE_ASSIGN(scores, transform(ctx, all, post));
  }
  KORVANE_TRY(ctx.bind_output(node, 0, labels));
  return ctx.bind_output(node, 1, scores);
}

}  // namespace korvane_ep::onnx_ml_linear
