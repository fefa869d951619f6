/*
 * Decides whether an ONNX Reduce node can run on MLX, and builds the MLX operations for it; it
 * also registers the rows for the whole family, from ReduceSum to TopK. A claim comes first and
 * reads only types, shapes and attributes, declining with a reason whatever the lowering could not
 * reproduce. The lowering then sends every Reduce operator through reduce(), which runs an
 * elementwise pre step, one reduction and an elementwise post step, and binds output 0 in the
 * input's type. Axes given as an attribute are checked in the claim, while axes given as a tensor
 * have values only at lowering and are checked there, before MLX sees them.
 */
#include "ops/reduction/reduction.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/kernels/reduce.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/domains.h"
#include "registry/node_view.h"

namespace korvane_ep::reduction {

namespace {

using domains::kDefault;
// Text tied to MLX's Scan primitive and fixed at compile time. Only the CumSum and CumProd rows
// use it, through the scan safety value built in register_ops.
constexpr const char* kScan = lacks_output_shapes(MlxPrimitive::Scan);

}  // namespace

// Each row pairs a lowering with the claim that guards it, so the claim named here decides which
// element types reach the lowering. Mean, L2, LogSum and LogSumExp take the float-only claim
// because a mean, root or logarithm of integers is in general not an integer; the other Reduce
// rows accept every supported numeric type.
void register_ops(std::vector<RegisteredOp>& rows) {
  const auto safe = CompileShapeSafety::safe();
  const auto scan = CompileShapeSafety::shape_specialised_only(kScan);
  // Reductions and scans read their axes from input 1.
  const auto axes = CompileFacts::parameters({1});
  rows.push_back(
      {safe, kDefault, "ReduceSum", reduce_sum_op, reduce_numeric_claim, -1, -1, nullptr, axes});
  rows.push_back(
      {safe, kDefault, "ReduceMax", reduce_max_op, reduce_numeric_claim, -1, -1, nullptr, axes});
  rows.push_back(
      {safe, kDefault, "ReduceMean", reduce_mean_op, reduce_float_claim, -1, -1, nullptr, axes});
  rows.push_back(
      {safe, kDefault, "ReduceMin", reduce_min_op, reduce_numeric_claim, -1, -1, nullptr, axes});
  rows.push_back(
      {safe, kDefault, "ReduceProd", reduce_prod_op, reduce_numeric_claim, -1, -1, nullptr, axes});
  rows.push_back({safe, kDefault, "ReduceSumSquare", reduce_sumsquare_op, reduce_numeric_claim, -1,
                  -1, nullptr, axes});
  rows.push_back(
      {safe, kDefault, "ReduceL1", reduce_l1_op, reduce_numeric_claim, -1, -1, nullptr, axes});
  rows.push_back(
      {safe, kDefault, "ReduceL2", reduce_l2_op, reduce_float_claim, -1, -1, nullptr, axes});
  rows.push_back({safe, kDefault, "ReduceLogSum", reduce_logsum_op, reduce_float_claim, -1, -1,
                  nullptr, axes});
  rows.push_back({safe, kDefault, "ReduceLogSumExp", reduce_logsumexp_op, reduce_float_claim, -1,
                  -1, nullptr, axes});
  // ArgMax, ArgMin and Hardmax take their axis from an attribute, so their rows carry no fact
  // about input 1.
  rows.push_back({safe, kDefault, "ArgMax", argmax_op, argminmax_claim, -1, -1});
  rows.push_back({safe, kDefault, "ArgMin", argmin_op, argminmax_claim, -1, -1});
  rows.push_back({scan, kDefault, "CumSum", cumsum_op, cumsum_claim, 11, -1, nullptr, axes});
  rows.push_back({scan, kDefault, "CumProd", cumprod_op, cumprod_claim, 26, -1, nullptr, axes});
  rows.push_back({safe, kDefault, "Hardmax", hardmax_op, hardmax_claim, -1, -1});
  // K is in input 1 too, but topk_claim accepts it only as a constant initializer.
  rows.push_back({safe, kDefault, "TopK", topk_op, topk_claim, 10, -1});
}

// ---- Shared steps
// ---------------------------------------------------------------------

std::optional<ClaimDecision> zero_or_one(const NodeView& node, const char* name, int64_t dflt) {
  int64_t v = node.int_attr(name, dflt);
  if (static_cast<uint64_t>(v) > 1) {
    return ClaimDecision::decline(fmt::format("{} must be 0 or 1 (got {})", name, v));
  }
  // An empty result means no objection, which lets a claim chain these checks as "if (auto d =
  // ...) return *d".
  return std::nullopt;
}

// A missing attribute reads as off, so this fits attributes whose ONNX default is 0, such as
// noop_with_empty_axes. keepdims defaults to 1 and is therefore read with int_attr and an explicit
// default.
bool attr_on(const NodeDesc& node, const char* name) {
  auto it = node.int_attrs.find(name);
  return it != node.int_attrs.end() && it->second != 0;
}

// With rank 3, an axis of -1 gives 2, while 3 and -4 give no value.
std::optional<int32_t> attr_axis(const NodeDesc& node, int64_t dflt, int64_t rank) {
  auto a = index_safety::normalize_index(node.int_attr("axis", dflt), rank);
  if (!a) return std::nullopt;
  return static_cast<int32_t>(*a);
}

// ---- Claim
// ----------------------------------------------------------------------------

bool axes_are_valid(const std::vector<int64_t>& axes, uint64_t rank) {
  // Holds the axes after wrapping, so that two spellings of one axis collide. For rank 3, {0, -3}
  // becomes 0 twice and is rejected, and {0, 3} fails on range. An empty list is valid.
  std::vector<int64_t> seen;
  for (int64_t a : axes) {
    const auto v = index_safety::normalize_index(a, static_cast<int64_t>(rank));
    if (!v) return false;
    if (std::find(seen.begin(), seen.end(), *v) != seen.end()) return false;
    seen.push_back(*v);
  }
  return true;
}

// The checks run in order and the first that fails supplies the decline text. Later checks rely on
// earlier ones: the type tests need the tensor info, and the axes test needs the rank of x.
ClaimDecision reduction_claim(const NodeView& node, bool float_only) {
  ClaimIo io;
  // Only input 0 and output 0 must have readable type and shape info here. Input 1 is optional, so
  // its info is fetched separately further down.
  if (auto d = read_claim_io(node, {1, 2, 1, 1}, "expects 1-2 inputs and 1 output", {0}, {0},
                             decline_text::kInputOrOutputInfo, io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &y = io.out[0];
  if (x.shape.empty()) return ClaimDecision::decline(decline_text::kScalarInput);
  int32_t t = x.elem_type;
  // reduce() casts its result back to the input's type, so a node that declares another output
  // type could not be served.
  if (t != y.elem_type) {
    return ClaimDecision::decline(fmt::format("input/output dtypes must match, got {} -> {}",
                                              ort_dtype_name(t), ort_dtype_name(y.elem_type)));
  }
  // This has to be tested apart from the general type check, which accepts float64 for the
  // float-only operators.
  if (node.op_type() == "ReduceLogSumExp" && t == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) {
    return ClaimDecision::decline(
        "ReduceLogSumExp is only float32-accurate on MLX for float64 input");
  }
  if (float_only && !is_mlx_float_or_double(t)) {
    return ClaimDecision::decline(fmt::format(
        "dtype must be float32, float16, bfloat16, or float64, got {}", ort_dtype_name(t)));
  }
  if (!float_only && !is_numeric(t)) {
    return ClaimDecision::decline(
        fmt::format("dtype must be an MLX-supported numeric type, got {}", ort_dtype_name(t)));
  }
  // An optional ONNX input can be left out by a shorter list or by an empty slot, hence both
  // tests. Only the type and rank are checked, because the values may be computed by an earlier
  // node; normalized_axes checks those during lowering.
  if (node.num_inputs() == 2 && node.input_present(1)) {
    auto axes = node.input_info(1);
    if (!axes) return ClaimDecision::decline("missing tensor type/shape info on axes input");
    if (axes->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      return ClaimDecision::decline(
          fmt::format("axes input must be int64, got {}", ort_dtype_name(axes->elem_type)));
    }
    if (axes->shape.size() > 1) {
      return ClaimDecision::decline(fmt::format(
          "axes input must be a scalar or 1-D tensor, got rank {}", axes->shape.size()));
    }
  }
  // Attribute values are already known, so a bad axis declines the node here instead of failing
  // later in the lowering.
  if (auto axes = node.ints_attr("axes")) {
    if (!axes_are_valid(*axes, x.shape.size())) {
      return ClaimDecision::decline(
          fmt::format("axes attribute {} contains an out-of-range or duplicate "
                      "axis for rank {}",
                      format_shape(*axes), x.shape.size()));
    }
  }
  // The lowering treats any non-zero value as set, so values other than 0 and 1 must be stopped
  // here.
  if (auto d = zero_or_one(node, "keepdims", 1)) return *d;
  if (auto d = zero_or_one(node, "noop_with_empty_axes", 0)) return *d;
  return ClaimDecision::claim();
}

ClaimDecision reduce_numeric_claim(const NodeView& node) { return reduction_claim(node, false); }
ClaimDecision reduce_float_claim(const NodeView& node) { return reduction_claim(node, true); }

// ---- Lowering
// -------------------------------------------------------------------------

namespace {

// values is empty both when no axes were supplied and when the supplied list has no entries;
// reduce() treats the two cases alike.
struct Axes {
  bool given = false;
  std::vector<int64_t> values;
};

// The axes input (any kind: an axes tensor computed by an earlier node is
// evaluated), else the axes attribute, else none.
Result<Axes> read_axes(TranslationContext& ctx, const NodeDesc& node) {
  if (node.has_input(1)) {
    KORVANE_ASSIGN(auto v, ctx.read_ints_eval(*node.input(1)));
    return Axes{true, std::move(v)};
  }
  if (const auto* a = node.ints_attr("axes")) return Axes{true, *a};
  return Axes{};
}

// Axes read from a tensor are checked here: MLX must never see an axis
// outside the rank or one axis twice.
Result<std::vector<int>> normalized_axes(const std::vector<int64_t>& given, int64_t rank) {
  // Keeps the given order: for rank 4, {-1, 1} becomes {3, 1}. An empty list stays empty, which
  // the later steps read as every axis.
  std::vector<int> out;
  for (int64_t a : given) {
    auto v = index_safety::normalize_index(a, rank);
    if (!v) return fail("MLX reduction axis is out of range");
    // Narrowing loses nothing, since a wrapped axis lies below the rank of an array.
    int n = static_cast<int>(*v);
    if (std::find(out.begin(), out.end(), n) != out.end()) {
      return fail("MLX reduction axes contain a duplicate");
    }
    out.push_back(n);
  }
  return out;
}

// Elementwise, so the rank and shape of x are kept and axes can be normalised against the result.
// None emits no operation and hands x back.
Result<mx::array> pre_step(TranslationContext& ctx, const mx::array& x, PreStep pre) {
  switch (pre) {
    case PreStep::Abs:
      return ctx.emit([&](const mx::Stream& s) { return mx::abs(x, s); });
    case PreStep::Square:
      return ctx.emit([&](const mx::Stream& s) { return mx::square(x, s); });
    case PreStep::None:
      break;
  }
  return x;
}

// Runs on the reduced array, or on the unreduced one when noop_with_empty_axes applies.
Result<mx::array> post_step(TranslationContext& ctx, const mx::array& r, PostStep post) {
  switch (post) {
    case PostStep::Log:
      return ctx.emit([&](const mx::Stream& s) { return mx::log(r, s); });
    case PostStep::Sqrt:
      return ctx.emit([&](const mx::Stream& s) { return mx::sqrt(r, s); });
    case PostStep::None:
      break;
  }
  return r;
}

template <typename T>
mx::array limit_of(bool highest, mx::Dtype dt) {
  // lowest() is used rather than min(), which for floating-point types would be the smallest
  // positive value. For bool the pair is true and false, so Max over nothing is false and Min over
  // nothing is true.
  return mx::array(highest ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest(), dt);
}

// The identity of Max (lowest value, -inf) or Min (highest value, +inf) in dt.
mx::array extreme_of(mx::Dtype dt, bool highest) {
  using V = mx::Dtype::Val;
  switch (dt.val()) {
    case V::bool_:
      return limit_of<bool>(highest, dt);
    case V::uint8:
      return limit_of<uint8_t>(highest, dt);
    case V::uint16:
      return limit_of<uint16_t>(highest, dt);
    case V::uint32:
      return limit_of<uint32_t>(highest, dt);
    case V::uint64:
      return limit_of<uint64_t>(highest, dt);
    case V::int8:
      return limit_of<int8_t>(highest, dt);
    case V::int16:
      return limit_of<int16_t>(highest, dt);
    case V::int32:
      return limit_of<int32_t>(highest, dt);
    case V::int64:
      return limit_of<int64_t>(highest, dt);
    default:
      break;
  }
  float inf = std::numeric_limits<float>::infinity();
  // The floating-point types all end up here with a float32 infinity. Infinity exists in each of
  // them, and empty_reduce passes the wanted type to mx::full.
  return mx::array(highest ? inf : -inf, mx::float32);
}

// The result shape: reduced axes (every axis when none are listed) become 1
// with keepdims, else disappear.
mx::Shape reduced_shape(const mx::array& y, const std::vector<int>& axes, bool keepdims) {
  // A y of shape (2, 0, 4) reduced over {1} gives (2, 1, 4) with keepdims and (2, 4) without.
  mx::Shape out;
  for (int i = 0; i < static_cast<int>(y.ndim()); ++i) {
    // Axes are compared with a count from 0, so they must already be normalised; a raw -1 would
    // match nothing.
    bool reduced = axes.empty() || std::find(axes.begin(), axes.end(), i) != axes.end();
    if (!reduced) {
      out.push_back(y.shape(i));
    } else if (keepdims) {
      out.push_back(1);
    }
  }
  return out;
}

// MLX refuses Max, Min and LogSumExp over no elements; ONNX gives the
// reduction's identity there: -inf (or the lowest value) for Max and
// LogSumExp, +inf (or the highest value) for Min.
Result<mx::array> empty_reduce(TranslationContext& ctx, const mx::array& y, ReduceKind kind,
                               const std::vector<int>& axes, bool keepdims) {
  // Only Min starts from the highest value. Max and LogSumExp share the lowest, which for
  // LogSumExp is the logarithm of an empty sum, log(0) = -inf.
  mx::array fill = ctx.keep(extreme_of(y.dtype(), kind == ReduceKind::Min));
  mx::Shape shape = reduced_shape(y, axes, keepdims);
  return ctx.emit([&](const mx::Stream& s) { return mx::full(shape, fill, y.dtype(), s); });
}

// Sums, means and log-sum-exps of float types on the CPU backend go through
// the provider's kernel (kernels::sum and its kin choose).
Result<mx::array> apply_reduction(TranslationContext& ctx, const mx::array& y, ReduceKind kind,
                                  const std::vector<int>& axes, bool keepdims) {
  // An empty list reduces every axis.
  std::vector<int> all = axes;
  // The list is written out in full so that the MLX calls and the kernels below get explicit axes
  // and never an empty list.
  if (all.empty()) {
    for (int i = 0; i < static_cast<int>(y.ndim()); ++i) all.push_back(i);
  }
  return ctx.emit([&](const mx::Stream& s) {
    switch (kind) {
      case ReduceKind::Sum:
        return kernels::sum(y, all, keepdims, s);
      case ReduceKind::Max:
        return mx::max(y, all, keepdims, s);
      case ReduceKind::Mean:
        return kernels::mean(y, all, keepdims, s);
      case ReduceKind::Min:
        return mx::min(y, all, keepdims, s);
      case ReduceKind::Prod:
        return mx::prod(y, all, keepdims, s);
      // LogSumExp leaves the switch for the return below it, so the lambda returns an array on
      // every path.
      case ReduceKind::LogSumExp:
        break;
    }
    return kernels::logsumexp(y, all, keepdims, s);
  });
}

}  // namespace

namespace {

// Half-precision means, norms and log-sums reduce in float32: their sums (and
// squares) overflow where the result itself fits.
bool reduces_widened(mx::Dtype dt, ReduceKind kind, PostStep post) {
  // The largest float16 is 65504. The mean of 60000 and 60000 needs the sum 120000, and the L2
  // norm of 300 needs the square 90000; both overflow although 60000 and 300 fit. Plain sums and
  // products stay in half precision, and so does LogSumExp, which has no post step.
  bool half = dt == mx::float16 || dt == mx::bfloat16;
  return half && (kind == ReduceKind::Mean || post != PostStep::None);
}

// The result in the input's type, bound to output 0. MLX widens sums and
// products of 8- and 16-bit integers; cast back, they wrap as ONNX integer
// arithmetic does.
Status bind_as_input_type(TranslationContext& ctx, const NodeDesc& node, mx::array r,
                          mx::Dtype dt) {
  // The uint8 sum 200 + 100 is 300 in the wider type and becomes 44 here. Half-precision inputs
  // that were widened to float32 also return to their own type at this point.
  if (r.dtype() != dt) {
    KORVANE_ASSIGN(r, ctx.astype(r, dt));
  }
  return ctx.bind_output(node, 0, r);
}

}  // namespace

// Common lowering of all Reduce operators. The order is fixed: widen, pre step, reduction, post
// step, cast back.
Status reduce(TranslationContext& ctx, const NodeDesc& node, ReduceKind kind, PreStep pre,
              PostStep post) {
  KORVANE_ASSIGN(mx::array x, ctx.input(node, 0));
  mx::array xw = x;
  // Widening comes before the pre step, because squaring in half precision could already overflow.
  if (reduces_widened(x.dtype(), kind, post)) {
    KORVANE_ASSIGN(xw, ctx.astype(x, mx::float32));
  }
  KORVANE_ASSIGN(mx::array y, pre_step(ctx, xw, pre));
  KORVANE_ASSIGN(Axes axes, read_axes(ctx, node));
  // As ONNX defines it, an empty or missing axes list with
  // noop_with_empty_axes set reduces nothing.
  if (axes.values.empty() && attr_on(node, "noop_with_empty_axes")) {
    // Only the reduction itself is skipped; pre and post steps still apply. ReduceL2 then yields
    // sqrt(x * x), the absolute value of each element, and ReduceLogSum yields log(x).
    KORVANE_ASSIGN(mx::array r, post_step(ctx, y, post));
    return bind_as_input_type(ctx, node, r, x.dtype());
  }
  KORVANE_ASSIGN(auto list, normalized_axes(axes.values, static_cast<int64_t>(y.ndim())));
  bool keepdims = node.int_attr("keepdims", 1) != 0;
  // Sum, Mean and Prod are handed on even when y has no elements; only these three kinds need a
  // value filled in.
  bool needs_identity =
      kind == ReduceKind::Max || kind == ReduceKind::Min || kind == ReduceKind::LogSumExp;
  mx::array r = y;
  // The test is on all of y, not on the reduced axes. A (0, 3) input reduced over axis 1 also
  // takes this branch and gives an empty result of shape (0), or (0, 1) with keepdims.
  if (needs_identity && y.size() == 0) {
    KORVANE_ASSIGN(r, empty_reduce(ctx, y, kind, list, keepdims));
  } else {
    KORVANE_ASSIGN(r, apply_reduction(ctx, y, kind, list, keepdims));
  }
  // The post step precedes the cast back, so a widened root or logarithm is still computed in
  // float32.
  KORVANE_ASSIGN(r, post_step(ctx, r, post));
  return bind_as_input_type(ctx, node, r, x.dtype());
}

Status reduce_sum_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::Sum, PreStep::None, PostStep::None);
}
Status reduce_max_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::Max, PreStep::None, PostStep::None);
}
Status reduce_mean_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::Mean, PreStep::None, PostStep::None);
}
Status reduce_min_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::Min, PreStep::None, PostStep::None);
}
Status reduce_prod_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::Prod, PreStep::None, PostStep::None);
}
// For {3, -4} this is 9 + 16 = 25.
Status reduce_sumsquare_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::Sum, PreStep::Square, PostStep::None);
}
// For {3, -4} this is 3 + 4 = 7.
Status reduce_l1_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::Sum, PreStep::Abs, PostStep::None);
}
// For {3, -4} the squares sum to 25 and the root gives 5.
Status reduce_l2_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::Sum, PreStep::Square, PostStep::Sqrt);
}
Status reduce_logsum_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::Sum, PreStep::None, PostStep::Log);
}
// One combined kind instead of separate exponential, sum and logarithm steps: exp(100) is beyond
// float32, though its logarithm is just 100.
Status reduce_logsumexp_op(TranslationContext& ctx, const NodeDesc& node) {
  return reduce(ctx, node, ReduceKind::LogSumExp, PreStep::None, PostStep::None);
}

}  // namespace korvane_ep::reduction
