/*
 * Decides which ONNX quantization nodes the provider takes, and builds their MLX arrays. Each
 * operator has a claim function, which checks types, shapes and attributes and declines with a
 * reason, and an op function, which loads the inputs, computes in floating point and binds the
 * outputs. The op functions repeat few of the claim's checks, so a limit loosened in a claim must
 * also hold in the op. The integer products subtract zero points in float32, multiply or convolve,
 * then round; the quantized outputs are scaled, shifted by the zero point and saturated as well.
 * They rely on the claims capping the number of summed terms, so that float32 still holds the
 * integer sums.
 */
#include "ops/quant/qlinear.h"

#include <fmt/format.h>

#include <limits>

#include "bindings/element_types.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/conv/helpers.h"
#include "ops/quant/quant.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::quant {

namespace {

// QuantizeLinear and DequantizeLinear share their count decline.
constexpr const char* kQuantizeCounts = "expects 2 or 3 inputs and at least one output";

// Typed as int32_t so that they compare directly with the elem_type fields of tensor infos and
// output references.
constexpr int32_t kU8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
constexpr int32_t kI8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
constexpr int32_t kU16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16;
constexpr int32_t kI16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16;
constexpr int32_t kI32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
constexpr int32_t kF32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;

// Covers the 8-bit types as well as the 16-bit ones, so use is_q8 where 16 bits must be kept out.
bool is_q16(int32_t t) { return t == kU8 || t == kI8 || t == kU16 || t == kI16; }
bool is_q8(int32_t t) { return t == kU8 || t == kI8; }

// The claim-time quantization axis, or none when it does not normalise.
std::optional<int64_t> claim_axis(const NodeView& node, const TensorInfo& x, const TensorInfo& s) {
  // A rank-0 input has no axis, so both linear claims decline it. For rank 1 with a single scale
  // value the axis makes no difference and the attribute is ignored: its default of 1 is out of
  // range there, so input [8] with a scalar scale would otherwise be declined. With a scale of 8
  // values the attribute counts, and axis must be 0 or -1.
  const int64_t r = static_cast<int64_t>(x.shape.size());
  if (r == 0) return std::nullopt;
  if (r == 1 && (s.shape.empty() || (s.shape.size() == 1 && s.shape[0] == 1))) return 0;
  return index_safety::normalize_index(node.int_attr("axis", 1), r);
}

ClaimDecision axis_decline(const TensorInfo& x) {
  return ClaimDecision::decline(
      fmt::format("axis must be within [-rank, rank-1] for rank {}", x.shape.size()));
}

ClaimDecision scale_shape_decline(const TensorInfo& s, const TensorInfo& x, int64_t axis,
                                  int64_t block) {
  return ClaimDecision::decline(
      fmt::format("scale shape {} is invalid for input {}, axis {}, block_size {}",
                  format_shape(s.shape), format_shape(x.shape), axis, block));
}

// Clipped to the output type's range and cast to it.
Result<mx::array> saturate(TranslationContext& ctx, const mx::array& v, int32_t out_type,
                           const char* op) {
  // Clipping comes before the cast because a float outside the integer type's range has no
  // dependable result when cast. For uint8, 300 becomes 255 and -4 becomes 0. A type that
  // saturation does not know fails the node.
  auto sat = saturation(out_type);
  if (!sat) return fail(fmt::format("{}: bad output dtype", op));
  mx::array lo = ctx.scalar_f32(sat->low), hi = ctx.scalar_f32(sat->high);
  KORVANE_ASSIGN(mx::array c,
                 ctx.emit([&](const mx::Stream& s) { return mx::clip(v, lo, hi, s); }));
  return ctx.astype(c, sat->dtype);
}

Result<mx::array> round_half_even(TranslationContext& ctx, const mx::array& v) {
  return ctx.emit([&](const mx::Stream& s) { return mx::round(v, 0, s); });
}

Result<mx::array> as_f32(TranslationContext& ctx, const NodeDesc& node, size_t i) {
  KORVANE_ASSIGN(mx::array a, ctx.input(node, i));
  return ctx.astype(a, mx::float32);
}

// A per-row ([n, 1]) or per-column ([1, n]) parameter; one element stays as it is.
Result<mx::array> per_row(TranslationContext& ctx, const mx::array& p) {
  // A plain [n] vector would broadcast along the last axis, that is over columns, so the row form
  // needs its trailing 1. A single element broadcasts against a matrix in any case.
  if (p.size() <= 1) return p;
  return ctx.reshape(p, {static_cast<int32_t>(p.size()), 1});
}
Result<mx::array> per_col(TranslationContext& ctx, const mx::array& p) {
  if (p.size() <= 1) return p;
  return ctx.reshape(p, {1, static_cast<int32_t>(p.size())});
}

// Zero is ONNX's undefined element type, so a missing output matches none of the float cases in
// dequantize_linear_op and fails there.
int32_t output_type(const NodeDesc& node) {
  const OutRef* o = node.output(0);
  return o == nullptr ? 0 : o->elem_type;
}

// Inputs 0 and 1 of MatMulInteger or ConvInteger: 8-bit operands and an
// int32 output; the decline, or none with both infos filled.
std::optional<ClaimDecision> int32_product_decline(const NodeView& node,
                                                   std::optional<TensorInfo>& a,
                                                   std::optional<TensorInfo>& b) {
  // The infos are written into the caller's optionals, and a result of none means both are filled.
  // Callers may therefore dereference them only after checking that there was no decline.
  a = node.input_info(0);
  b = node.input_info(1);
  auto y = node.output_info(0);
  if (!a || !b || !y) return ClaimDecision::decline(decline_text::kAnInputOrTheOutputInfo);
  if (!is_q8(a->elem_type) || !is_q8(b->elem_type) || y->elem_type != kI32) {
    return ClaimDecision::decline(fmt::format(
        "input dtypes {} and {} must be int8 or uint8, and output dtype {} must be int32",
        ort_dtype_name(a->elem_type), ort_dtype_name(b->elem_type), ort_dtype_name(y->elem_type)));
  }
  return std::nullopt;
}

ShapeSafety blocked_safety(const NodeView& node) {
  // A block_size of zero, which is also the default, means per-tensor or per-axis parameters, and
  // these need no expansion by blocks. Both linear operators share this rule.
  if (node.int_attr("block_size", 0) != 0) {
    return ShapeSafety::shape_specialised_only(
        "blocked quantization expands scale blocks with static geometry that lacks "
        "Primitive::output_shapes");
  }
  return ShapeSafety::safe();
}

}  // namespace

// ---- QuantizeLinear and DequantizeLinear -------------------------------------------

ShapeSafety quantize_linear_compile_shape_safety(const NodeView& node) {
  return blocked_safety(node);
}
ShapeSafety dequantize_linear_compile_shape_safety(const NodeView& node) {
  return blocked_safety(node);
}

// Checks run from counts to types to shapes to attributes, and later steps use what earlier ones
// established: the axis is needed for the scale shape check, and the zero point is compared with a
// scale shape already accepted.
ClaimDecision quantize_linear_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, {2, 3, 1, kAnyCount}, FixedText{kQuantizeCounts})) return *d;
  const size_t n_in = node.num_inputs();
  auto x = node.input_info(0);
  auto s = node.input_info(1);
  auto y = node.output_info(0);
  if (!x || !s || !y) return ClaimDecision::decline(decline_text::kAnInputOrTheOutputInfo);
  // An int32 scale passes here but is caught by the precision check below unless the node names a
  // float precision.
  auto float_or_i32 = [](int32_t t) { return is_mlx_float(t) || t == kI32; };
  if (!float_or_i32(x->elem_type)) {
    return ClaimDecision::decline(
        fmt::format("input dtype must be float32, float16, bfloat16, or int32; got {}",
                    ort_dtype_name(x->elem_type)));
  }
  if (!float_or_i32(s->elem_type)) {
    return ClaimDecision::decline(
        fmt::format("scale dtype must be float32, float16, bfloat16, or int32; got {}",
                    ort_dtype_name(s->elem_type)));
  }
  if (!is_q16(y->elem_type)) {
    return ClaimDecision::decline(fmt::format(
        "output dtype {} must be int8, uint8, int16, or uint16; packed and float8 outputs fall back",
        ort_dtype_name(y->elem_type)));
  }
  auto axis = claim_axis(node, *x, *s);
  if (!axis) return axis_decline(*x);
  const int64_t block = node.int_attr("block_size", 0);
  if (!quant_param_shape_ok(x->shape, s->shape, *axis, block)) {
    return scale_shape_decline(*s, *x, *axis, block);
  }
  // The division runs in the type given by precision or, when that is 0, in the scale's own type.
  // An int32 scale with precision 0 makes the effective type int32 and is declined; the same scale
  // with precision set to float32 is accepted. quantize_linear_op picks its type by the same rule.
  const int64_t precision = node.int_attr("precision", 0);
  const int64_t effective = precision != 0 ? precision : s->elem_type;
  if (!is_mlx_float(static_cast<int32_t>(effective))) {
    return ClaimDecision::decline("precision must be float32, float16, or bfloat16");
  }
  // Zero stands for an attribute that is not set. A set one must agree with the type declared for
  // the output, since the op takes its saturation range from the declared output alone.
  const int64_t output_dtype = node.int_attr("output_dtype", 0);
  if (output_dtype != 0 && output_dtype != y->elem_type) {
    return ClaimDecision::decline(
        fmt::format("output_dtype does not match output dtype {}", ort_dtype_name(y->elem_type)));
  }
  // Sharing the scale's shape lets the op align both parameters with the same axis and block. A
  // zero point of the output's type also settles that type, so output_dtype may stay unset on this
  // path.
  if (n_in > 2 && node.input_present(2)) {
    auto zp = node.input_info(2);
    if (!zp || zp->elem_type != y->elem_type || zp->shape != s->shape ||
        !quant_param_shape_ok(x->shape, zp->shape, *axis, block)) {
      return ClaimDecision::decline(fmt::format(
          "zero_point must match output dtype {} and scale shape", ort_dtype_name(y->elem_type)));
    }
    return ClaimDecision::claim();
  }
  // With neither a zero point nor output_dtype, ONNX defaults the output to uint8, so another
  // declared type needs the attribute to back it.
  if (output_dtype != 0 || y->elem_type == kU8) return ClaimDecision::claim();
  return ClaimDecision::decline(
      "without zero_point, output_dtype must be set unless output is uint8");
}

ClaimDecision dequantize_linear_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, {2, 3, 1, kAnyCount}, FixedText{kQuantizeCounts})) return *d;
  const size_t n_in = node.num_inputs();
  auto x = node.input_info(0);
  auto s = node.input_info(1);
  auto y = node.output_info(0);
  if (!x || !s || !y) return ClaimDecision::decline(decline_text::kAnInputOrTheOutputInfo);
  // The input may be int32 as well as the 8- and 16-bit types, while scale and output must be
  // floats.
  if (!(is_q16(x->elem_type) || x->elem_type == kI32) || !is_mlx_float(s->elem_type) ||
      !is_mlx_float(y->elem_type)) {
    return ClaimDecision::decline(fmt::format(
        "input dtype {} must be int8, uint8, int16, uint16, or int32; scale/output must be float32, "
        "float16, or bfloat16 (got {} -> {})",
        ort_dtype_name(x->elem_type), ort_dtype_name(s->elem_type), ort_dtype_name(y->elem_type)));
  }
  auto axis = claim_axis(node, *x, *s);
  if (!axis) return axis_decline(*x);
  const int64_t block = node.int_attr("block_size", 0);
  if (!quant_param_shape_ok(x->shape, s->shape, *axis, block)) {
    return scale_shape_decline(*s, *x, *axis, block);
  }
  // The output type comes from output_dtype when it is set and otherwise from the scale. A float32
  // scale with a float16 output is therefore accepted only when output_dtype says float16.
  const int64_t output_dtype = node.int_attr("output_dtype", 0);
  if (output_dtype != 0 && output_dtype != y->elem_type) {
    return ClaimDecision::decline(
        fmt::format("output_dtype does not match output dtype {}", ort_dtype_name(y->elem_type)));
  }
  if (output_dtype == 0 && y->elem_type != s->elem_type) {
    return ClaimDecision::decline("without output_dtype, output dtype must match scale dtype");
  }
  // Here the zero point shares the input's type, not the output's, because it is subtracted from
  // the quantized values.
  if (n_in > 2 && node.input_present(2)) {
    auto zp = node.input_info(2);
    if (!zp || zp->elem_type != x->elem_type || zp->shape != s->shape ||
        !quant_param_shape_ok(x->shape, zp->shape, *axis, block)) {
      return ClaimDecision::decline(fmt::format(
          "zero_point must match input dtype {} and scale shape", ort_dtype_name(x->elem_type)));
    }
  }
  return ClaimDecision::claim();
}

// Computes saturate(round(x / scale) + zero_point). For uint8 with x = 3.0, scale = 0.5 and zero
// point 128, the quotient is 6 and the result 134.
Status quantize_linear_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(mx::array x, ctx.input(node, 0));
  KORVANE_ASSIGN(mx::array scale, ctx.input(node, 1));
  // The input's dimensions are kept because both scale and zero point are aligned to them, by the
  // same axis and block size, before they meet the data.
  const std::vector<int32_t> dims = ctx.shape_of(x);
  KORVANE_ASSIGN(int32_t axis, node_quant_axis(node, static_cast<int32_t>(dims.size())));
  const int64_t precision = node.int_attr("precision", 0);
  mx::Dtype t = mx::float32;
  switch (precision) {
    // With precision omitted the scale's type decides, so a non-float scale must fail here:
    // dividing and rounding in an integer type would lose the fraction that rounding depends on.
    case 0:
      if (scale.dtype() != mx::float16 && scale.dtype() != mx::float32 &&
          scale.dtype() != mx::bfloat16) {
        return fail(
            "QuantizeLinear: scale dtype must be float32, float16, or bfloat16 when precision is omitted");
      }
      t = scale.dtype();
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      t = mx::float32;
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      t = mx::float16;
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      t = mx::bfloat16;
      break;
    default:
      return fail(fmt::format("QuantizeLinear: precision {} must be float32, float16, or bfloat16",
                              precision));
  }
  const int64_t block = node.int_attr("block_size", 0);
  // Both operands are cast first so that the quotient is formed in the chosen type; an int32 input
  // becomes a float here.
  KORVANE_ASSIGN(x, ctx.astype(x, t));
  KORVANE_ASSIGN(scale, ctx.astype(scale, t));
  KORVANE_ASSIGN(scale, align_quant_param(ctx, scale, dims, axis, block));
  KORVANE_ASSIGN(mx::array q, ctx.binary(mx::divide, x, scale));
  KORVANE_ASSIGN(q, round_half_even(ctx, q));
  // Rounding is done in the chosen type, but the shift and the clip need float32. With a uint16
  // zero point of 32768 and a quotient of 1, the sum 32769 does not fit float16, whose
  // neighbouring values are 32 apart there, and the upper limit 65535 is beyond float16's largest
  // finite value.
  KORVANE_ASSIGN(q, ctx.astype(q, mx::float32));
  if (node.has_input(2)) {
    KORVANE_ASSIGN(mx::array zp, as_f32(ctx, node, 2));
    KORVANE_ASSIGN(zp, align_quant_param(ctx, zp, dims, axis, block));
    KORVANE_ASSIGN(q, ctx.binary(mx::add, q, zp));
  }
  // Saturation must follow the zero point, since the output range applies to the shifted value.
  // For uint8, a quotient of -10 with zero point 128 gives 118; clipping first would turn it into
  // 0 and then 128.
  KORVANE_ASSIGN(mx::array y, saturate(ctx, q, output_type(node), "QuantizeLinear"));
  return ctx.bind_output(node, 0, y);
}

Status dequantize_linear_op(TranslationContext& ctx, const NodeDesc& node) {
  // Widening to float32 first keeps 8- and 16-bit values exact and lets the difference go
  // negative: 3 - 128 is -125, where uint8 arithmetic would wrap to 131.
  KORVANE_ASSIGN(mx::array x, as_f32(ctx, node, 0));
  KORVANE_ASSIGN(mx::array scale, ctx.input(node, 1));
  const std::vector<int32_t> dims = ctx.shape_of(x);
  KORVANE_ASSIGN(int32_t axis, node_quant_axis(node, static_cast<int32_t>(dims.size())));
  mx::Dtype u = mx::float32;
  // The declared output type, not the scale's, sets the type of the final multiplication, and the
  // scale is cast to it.
  switch (output_type(node)) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      u = mx::float32;
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      u = mx::float16;
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      u = mx::bfloat16;
      break;
    default:
      return fail("DequantizeLinear: output must be float32, float16, or bfloat16");
  }
  const int64_t block = node.int_attr("block_size", 0);
  KORVANE_ASSIGN(scale, ctx.astype(scale, u));
  if (node.has_input(2)) {
    KORVANE_ASSIGN(mx::array zp, as_f32(ctx, node, 2));
    KORVANE_ASSIGN(zp, align_quant_param(ctx, zp, dims, axis, block));
    KORVANE_ASSIGN(x, ctx.binary(mx::subtract, x, zp));
  }
  KORVANE_ASSIGN(scale, align_quant_param(ctx, scale, dims, axis, block));
  // The cast to the output type waits until the zero point is gone, because the difference is
  // often small where the operands are not. With x = 40001 and zero point 40000 the difference is
  // 1, but in float16 both would read 40000 and give 0.
  KORVANE_ASSIGN(x, ctx.astype(x, u));
  KORVANE_ASSIGN(mx::array y, ctx.binary(mx::multiply, x, scale));
  return ctx.bind_output(node, 0, y);
}

// ---- DynamicQuantizeLinear ---------------------------------------------------------

ClaimDecision dynamic_quantize_linear_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {1, 1, 3, 3}, "expects 1 input and 3 outputs", {0}, {0, 1, 2},
                             decline_text::kAnInputOrOutputInfo, io)) {
    return *d;
  }
  // The lists passed to read_claim_io name the inputs and outputs to read, and io holds them in
  // that order: quantized data, scale and zero point for the outputs.
  const TensorInfo &x = io.in[0], &y = io.out[0], &s = io.out[1], &z = io.out[2];
  if (!is_mlx_float(x.elem_type) || y.elem_type != kU8 || !is_mlx_float(s.elem_type) ||
      z.elem_type != kU8) {
    return ClaimDecision::decline(
        "input and scale must be float32; quantized output and zero point must be uint8");
  }
  return ClaimDecision::claim();
}

// Derives one scale and one zero point from the whole tensor and quantizes with them. For values
// from -1 to 4 the range is 5, the scale 5 / 255 and the zero point 1 / scale = 51; then -1 maps
// to -51 + 51 = 0 and 4 maps to 204 + 51 = 255.
Status dynamic_quantize_linear_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(mx::array x, as_f32(ctx, node, 0));
  // Both ends of the range are stretched to include zero, so that 0.0 has an exact quantized
  // value, the zero point. Data from 2 to 5 is treated as 0 to 5, which gives zero point 0.
  mx::array zero = ctx.scalar_f32(0.0f);
  KORVANE_ASSIGN(mx::array mx_,
                 ctx.emit([&](const mx::Stream& s) { return mx::max(x, false, s); }));
  KORVANE_ASSIGN(mx::array hi, ctx.binary(mx::maximum, mx_, zero));
  KORVANE_ASSIGN(mx::array mn, ctx.emit([&](const mx::Stream& s) { return mx::min(x, false, s); }));
  KORVANE_ASSIGN(mx::array lo, ctx.binary(mx::minimum, mn, zero));
  KORVANE_ASSIGN(mx::array range, ctx.binary(mx::subtract, hi, lo));
  KORVANE_ASSIGN(mx::array scale, ctx.binary(mx::divide, range, ctx.scalar_f32(255.0f)));
  KORVANE_ASSIGN(mx::array neg_lo, ctx.binary(mx::subtract, zero, lo));
  KORVANE_ASSIGN(mx::array zp, ctx.binary(mx::divide, neg_lo, scale));
  KORVANE_ASSIGN(zp, round_half_even(ctx, zp));
  // These limits are the uint8 range and serve both the zero point and the data.
  mx::array lo_b = ctx.scalar_f32(0.0f), hi_b = ctx.scalar_f32(255.0f);
  KORVANE_ASSIGN(zp, ctx.emit([&](const mx::Stream& s) { return mx::clip(zp, lo_b, hi_b, s); }));
  KORVANE_ASSIGN(mx::array q, ctx.binary(mx::divide, x, scale));
  KORVANE_ASSIGN(q, round_half_even(ctx, q));
  // The zero point is added while still a float, since a uint8 sum could wrap before the clip. Its
  // uint8 form is made separately below, for the output alone.
  KORVANE_ASSIGN(q, ctx.binary(mx::add, q, zp));
  KORVANE_ASSIGN(q, ctx.emit([&](const mx::Stream& s) { return mx::clip(q, lo_b, hi_b, s); }));
  KORVANE_ASSIGN(q, ctx.astype(q, mx::uint8));
  KORVANE_ASSIGN(mx::array zp8, ctx.astype(zp, mx::uint8));
  // The scale and zero point are bound with the data because a consumer needs them to dequantize
  // it.
  KORVANE_TRY(ctx.bind_output(node, 0, q));
  KORVANE_TRY(ctx.bind_output(node, 1, scale));
  return ctx.bind_output(node, 2, zp8);
}

// ---- MatMulInteger and QLinearMatMul -------------------------------------------------

ClaimDecision matmul_integer_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, {2, 4, 1, kAnyCount},
                                FixedText{"expects 2 to 4 inputs and at least one output"})) {
    return *d;
  }
  const size_t n_in = node.num_inputs();
  std::optional<TensorInfo> a, b;
  if (auto d = int32_product_decline(node, a, b)) return *d;
  if (a->shape.size() != 2 || b->shape.size() != 2) {
    return ClaimDecision::decline("inputs must both be rank-2 matrices");
  }
  // K is the number of products summed into one output element. Centered 8-bit values reach at
  // most 255 in magnitude and a product at most 65025, while float32 holds all integers up to 2^24
  // = 16777216, so the sum is exact only while K is small. The cap keeps the float product equal
  // to the integer one.
  const int64_t k = a->shape[1];
  if (k < 1 || k > kMaxExactAccum || k != b->shape[0]) {
    return ClaimDecision::decline(
        fmt::format("inner dimensions must match and K must be 1..={}", kMaxExactAccum));
  }
  // An absent optional input passes, whether the list ends before it or its slot is left empty;
  // centered_product then skips the subtraction.
  auto zp_ok = [&](size_t i, int32_t type) {
    if (!(n_in > i && node.input_present(i))) return true;
    auto zp = node.input_info(i);
    return zp && zp->elem_type == type && zp->shape.size() <= 1;
  };
  if (!zp_ok(2, a->elem_type)) {
    return ClaimDecision::decline(
        fmt::format("a_zero_point must match A dtype {} and be scalar or rank-1",
                    a->elem_type == kU8 ? "uint8" : "int8"));
  }
  if (!zp_ok(3, b->elem_type)) {
    return ClaimDecision::decline(
        fmt::format("b_zero_point must match B dtype {} and be scalar or rank-1",
                    b->elem_type == kU8 ? "uint8" : "int8"));
  }
  return ClaimDecision::claim();
}

namespace {

// (a - a_zp) times (b - b_zp) in float32: the zero points per row of a and
// per column of b; absent ones are skipped.
Result<mx::array> centered_product(TranslationContext& ctx, const NodeDesc& node, size_t a_i,
                                   size_t a_zp_i, size_t b_i, size_t b_zp_i) {
  // The index arguments go in pairs, an operand and then its zero point, so callers map their own
  // input order onto them. Both operands become float32 before the subtraction, since 8-bit
  // differences run from -255 to 255 and would wrap in the original type.
  KORVANE_ASSIGN(mx::array a, as_f32(ctx, node, a_i));
  KORVANE_ASSIGN(mx::array b, as_f32(ctx, node, b_i));
  if (node.has_input(a_zp_i)) {
    KORVANE_ASSIGN(mx::array zp, as_f32(ctx, node, a_zp_i));
    KORVANE_ASSIGN(zp, per_row(ctx, zp));
    KORVANE_ASSIGN(a, ctx.binary(mx::subtract, a, zp));
  }
  if (node.has_input(b_zp_i)) {
    KORVANE_ASSIGN(mx::array zp, as_f32(ctx, node, b_zp_i));
    KORVANE_ASSIGN(zp, per_col(ctx, zp));
    KORVANE_ASSIGN(b, ctx.binary(mx::subtract, b, zp));
  }
  return ctx.binary(mx::matmul, a, b);
}

}  // namespace

Status matmul_integer_op(TranslationContext& ctx, const NodeDesc& node) {
  // MatMulInteger lists both operands before their zero points, which puts the pairs at 0 and 2
  // for A and at 1 and 3 for B.
  KORVANE_ASSIGN(mx::array acc, centered_product(ctx, node, 0, 2, 1, 3));
  // The cast to int32 truncates toward zero, so rounding first keeps a value just below an
  // integer, such as 6.9999995, from dropping to 6.
  KORVANE_ASSIGN(acc, round_half_even(ctx, acc));
  KORVANE_ASSIGN(acc, ctx.astype(acc, mx::int32));
  return ctx.bind_output(node, 0, acc);
}

ClaimDecision qlinear_matmul_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {8, 8, 1, 1}, "expects 8 inputs and 1 output", {0, 3}, {0},
                             decline_text::kAnInputOrTheOutputInfo, io)) {
    return *d;
  }
  // The index list {0, 3} decides the positions, so in[1] is the node's input 3, the matrix B, and
  // not input 1, which is A's scale.
  const TensorInfo &a = io.in[0], &b = io.in[1], &y = io.out[0];
  if (!is_q8(a.elem_type) || !is_q8(b.elem_type) || !is_q8(y.elem_type)) {
    return ClaimDecision::decline("A, B, and output must each be int8 or uint8");
  }
  if (a.shape.size() != 2 || b.shape.size() != 2) {
    return ClaimDecision::decline("A and B must be rank-2 matrices");
  }
  // M and N serve below as the lengths allowed for per-row and per-column parameters, and K is
  // capped for the same exactness as in matmul_integer_claim.
  const int64_t m = a.shape[0], k = a.shape[1], n = b.shape[1];
  if (k < 1 || k != b.shape[0] || m < 1 || k > kMaxExactAccum || n < 1) {
    return ClaimDecision::decline(fmt::format(
        "matrix dimensions must be positive, inner dimensions match, and K must be 1..={}",
        kMaxExactAccum));
  }
  // Parameters of A may vary by row, hence length M; those of B and of the output may vary by
  // column, hence length N. These lengths match the per_row and per_col reshapes in
  // qlinear_matmul_op.
  const struct {
    size_t index;
    int32_t type;
    int64_t len;
    const char* text;
  } params[] = {
      {1, kF32, m, "a_scale must be float32 and scalar or length M"},
      {2, a.elem_type, m, "a_zero_point must match A dtype and be scalar or length M"},
      {4, kF32, n, "b_scale must be float32 and scalar or length N"},
      {5, b.elem_type, n, "b_zero_point must match B dtype and be scalar or length N"},
      {6, kF32, n, "y_scale must be float32 and scalar or length N"},
      {7, y.elem_type, n, "y_zero_point must match output dtype and be scalar or length N"},
  };
  // The first failing parameter decides the decline text, so the table order is also the order of
  // reporting.
  for (const auto& p : params) {
    if (!param_ok(node, p.index, p.type, p.len)) return ClaimDecision::decline(p.text);
  }
  return ClaimDecision::claim();
}

Status qlinear_matmul_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(mx::array a_scale, as_f32(ctx, node, 1));
  KORVANE_ASSIGN(mx::array b_scale, as_f32(ctx, node, 4));
  KORVANE_ASSIGN(mx::array y_scale, as_f32(ctx, node, 6));
  // Here each operand is followed by its scale and zero point, so the pairs are 0 and 2 for A and
  // 3 and 5 for B.
  KORVANE_ASSIGN(mx::array acc, centered_product(ctx, node, 0, 2, 3, 5));
  // The product is [M, N], so A's scales become [M, 1] and those of B and the output [1, N]. With
  // a sum of 1000, scales 0.5 and 0.1 and an output scale of 2, the rescaled value is 25.
  KORVANE_ASSIGN(a_scale, per_row(ctx, a_scale));
  KORVANE_ASSIGN(b_scale, per_col(ctx, b_scale));
  KORVANE_ASSIGN(y_scale, per_col(ctx, y_scale));
  KORVANE_ASSIGN(acc, ctx.binary(mx::multiply, acc, a_scale));
  KORVANE_ASSIGN(acc, ctx.binary(mx::multiply, acc, b_scale));
  KORVANE_ASSIGN(acc, ctx.binary(mx::divide, acc, y_scale));
  // Rounding comes before the zero point because ties go to even: 2.5 rounds to 2 and with zero
  // point 1 gives 3, while adding first would round 3.5 to 4.
  KORVANE_ASSIGN(acc, round_half_even(ctx, acc));
  if (node.has_input(7)) {
    KORVANE_ASSIGN(mx::array zp, as_f32(ctx, node, 7));
    KORVANE_ASSIGN(zp, per_col(ctx, zp));
    KORVANE_ASSIGN(acc, ctx.binary(mx::add, acc, zp));
  }
  KORVANE_ASSIGN(mx::array y, saturate(ctx, acc, output_type(node), "QLinearMatMul"));
  return ctx.bind_output(node, 0, y);
}

// ---- ConvInteger and QLinearConv ------------------------------------------------------

bool conv_attrs_ok(const NodeView& node, size_t n, const std::vector<int64_t>& w_dims, int64_t c,
                   int64_t group) {
  // Padding must be spelled out in pads, because centered_conv does not read auto_pad.
  if (node.string_attr("auto_pad", "NOTSET") != "NOTSET") return false;
  // The order of these tests matters: group is known to be positive before it divides, and the
  // rank is known before w_dims[1] is read. Weights are laid out as output channels, input
  // channels per group, then the kernel, so 8 input channels in 2 groups need w_dims[1] = 4 and an
  // even number of output channels.
  if (group < 1 || c % group != 0 || w_dims.size() < 2 || w_dims[1] != c / group ||
      w_dims[0] % group != 0) {
    return false;
  }
  // A missing attribute yields its default, while a list of the wrong length yields none and makes
  // the whole check fail.
  auto list = [&](const char* name, size_t len,
                  int64_t dflt) -> std::optional<std::vector<int64_t>> {
    auto v = node.ints_attr(name);
    if (!v) return std::vector<int64_t>(len, dflt);
    if (v->size() != len) return std::nullopt;
    return v;
  };
  auto strides = list("strides", n, 1);
  auto dilations = list("dilations", n, 1);
  auto pads = list("pads", 2 * n, 0);
  if (!strides || !dilations || !pads) return false;
  for (size_t i = 0; i < n; ++i) {
    if ((*strides)[i] < 1 || (*dilations)[i] < 1 || (*pads)[i] < 0 || (*pads)[n + i] < 0)
      return false;
    // Pads hold the begin values of all axes and then the end values, so entry i pairs with n + i.
    // For two axes, [1, 2, 1, 2] is symmetric and accepted, while [1, 1, 2, 2] is refused.
    if ((*pads)[i] != (*pads)[n + i]) return false;
  }
  // kernel_shape is optional, but when given it must agree with the weights, which are what the
  // convolution really uses.
  if (auto k = node.ints_attr("kernel_shape")) {
    if (k->size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      if ((*k)[i] != w_dims[2 + i]) return false;
    }
  }
  return true;
}

// Multiplies the dimensions after the output channels, which gives the number of products summed
// into one output element: weights [16, 4, 3, 3] give 4 * 3 * 3 = 36. The overflow test stops a
// huge shape from wrapping round to a small, acceptable size.
bool conv_accum_exact(const std::vector<int64_t>& w_dims) {
  int64_t size = 1;
  for (size_t i = 1; i < w_dims.size(); ++i) {
    if (w_dims[i] < 1 || __builtin_mul_overflow(size, w_dims[i], &size)) return false;
  }
  return size >= 1 && size <= kMaxExactAccum;
}

namespace {

// Steps 4 to 7 of both convolution claims: rank, static shapes, attributes, exactness.
std::optional<ClaimDecision> conv_shape_decline(const NodeView& node, const TensorInfo& x,
                                                const TensorInfo& w) {
  // Rank 3 means one spatial axis and rank 4 two, the same pair that centered_conv accepts. The
  // shapes are proven positive before conv_attrs_ok takes channel counts from them.
  const size_t r = x.shape.size();
  if ((r != 3 && r != 4) || w.shape.size() != r) {
    return ClaimDecision::decline("input/weight must have matching rank, with input rank 3 or 4");
  }
  auto positive = [](const std::vector<int64_t>& s) {
    return std::all_of(s.begin(), s.end(), [](int64_t d) { return d >= 1; });
  };
  if (!positive(x.shape) || !positive(w.shape)) {
    return ClaimDecision::decline("input and weight shapes must be static and positive");
  }
  if (!conv_attrs_ok(node, r - 2, w.shape, x.shape[1], node.int_attr("group", 1))) {
    return ClaimDecision::decline(
        "convolution attributes, channels, group, or kernel shape are unsupported");
  }
  if (!conv_accum_exact(w.shape)) {
    return ClaimDecision::decline(
        fmt::format("convolution accumulation size must be 1..={}", kMaxExactAccum));
  }
  return std::nullopt;
}

// The attribute list of n (or 2n) entries, or the default when missing or empty.
// Values outside int32 fail rather than narrow to another stride or pad.
Result<std::vector<int32_t>> conv_list(const NodeDesc& node, const char* name, size_t len,
                                       int32_t dflt) {
  const auto* v = node.ints_attr(name);
  if (v == nullptr || v->empty()) return std::vector<int32_t>(len, dflt);
  // Starting from the default means that a short list keeps it for the remaining entries, and
  // entries beyond len are ignored. Claimed nodes have passed the length check in conv_attrs_ok.
  std::vector<int32_t> out(len, dflt);
  for (size_t i = 0; i < len && i < v->size(); ++i) {
    int64_t x = (*v)[i];
    if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
      return fail(
          fmt::format("MLX: {} {} value {} is outside the int32 range", node.op_type, name, x));
    }
    out[i] = static_cast<int32_t>(x);
  }
  return out;
}

}  // namespace

ClaimDecision conv_integer_claim(const NodeView& node) {
  if (auto d =
          io_count_decline(node, {2, 4, 1, 1}, FixedText{"expects 2 to 4 inputs and 1 output"})) {
    return *d;
  }
  std::optional<TensorInfo> x, w;
  if (auto d = int32_product_decline(node, x, w)) return *d;
  if (auto d = conv_shape_decline(node, *x, *w)) return *d;
  // A length of -1 allows no per-channel form, so the input's zero point must be a scalar. The
  // weights' zero point below may instead have one value per output channel.
  if (!param_ok(node, 2, x->elem_type, -1)) {
    return ClaimDecision::decline(fmt::format(
        "x_zero_point must match input dtype {} and be scalar", ort_dtype_name(x->elem_type)));
  }
  if (!param_ok(node, 3, w->elem_type, w->shape[0])) {
    return ClaimDecision::decline(
        fmt::format("w_zero_point must match weight dtype {} and be scalar or per-output-channel",
                    ort_dtype_name(w->elem_type)));
  }
  return ClaimDecision::claim();
}

ClaimDecision qlinear_conv_claim(const NodeView& node) {
  if (auto d =
          io_count_decline(node, {8, 9, 1, 1}, FixedText{"expects 8 or 9 inputs and 1 output"})) {
    return *d;
  }
  const size_t n_in = node.num_inputs();
  auto x = node.input_info(0);
  auto w = node.input_info(3);
  auto y = node.output_info(0);
  if (!x || !w || !y) return ClaimDecision::decline(decline_text::kAnInputOrTheOutputInfo);
  if (!is_q8(x->elem_type) || !is_q8(w->elem_type) || !is_q8(y->elem_type)) {
    return ClaimDecision::decline("input, weight, and output must each be int8 or uint8");
  }
  if (auto d = conv_shape_decline(node, *x, *w)) return *d;
  const int64_t m = w->shape[0];
  // Only the weight parameters may vary, by output channel; the input and output ones are scalars,
  // marked by -1. The op relies on this when it folds the three scales into one factor.
  const struct {
    size_t index;
    int32_t type;
    int64_t len;
    const char* text;
  } params[] = {
      {1, kF32, -1, "x_scale must be a scalar float32"},
      {2, x->elem_type, -1, "x_zero_point must match input dtype and be scalar"},
      {4, kF32, m, "w_scale must be float32 and scalar or per-output-channel"},
      {5, w->elem_type, m,
       "w_zero_point must match weight dtype and be scalar or per-output-channel"},
      {6, kF32, -1, "y_scale must be a scalar float32"},
      {7, y->elem_type, -1, "y_zero_point must match output dtype and be scalar"},
  };
  for (const auto& p : params) {
    if (!param_ok(node, p.index, p.type, p.len)) return ClaimDecision::decline(p.text);
  }
  // The bias is an optional ninth input. It is int32 because it is added to the integer sums
  // before they are rescaled.
  if (n_in == 9 && node.input_present(8)) {
    auto bias = node.input_info(8);
    if (!bias || bias->elem_type != kI32 || bias->shape != std::vector<int64_t>{m}) {
      return ClaimDecision::decline("bias must be int32 with one element per output channel");
    }
  }
  return ClaimDecision::claim();
}

Result<mx::array> centered_conv(TranslationContext& ctx, const NodeDesc& node, mx::array x,
                                mx::array w, const std::optional<mx::array>& x_zp,
                                const std::optional<mx::array>& w_zp, size_t n) {
  // Callers pass the input's rank minus 2 as an unsigned number, so a rank below 2 wraps to a huge
  // value and is stopped here, before n sizes the attribute lists.
  if (n != 1 && n != 2) return fail("MLX: integer convolution needs 1 or 2 spatial axes");
  KORVANE_ASSIGN(x, ctx.astype(x, mx::float32));
  KORVANE_ASSIGN(w, ctx.astype(w, mx::float32));
  // The zero point is removed before the convolution pads its input. Padding with 0 then stands
  // for the real value zero, which in the quantized input is the zero point itself. The scalar
  // needs no alignment.
  if (x_zp) {
    KORVANE_ASSIGN(mx::array z, ctx.astype(*x_zp, mx::float32));
    KORVANE_ASSIGN(x, ctx.binary(mx::subtract, x, z));
  }
  if (w_zp) {
    KORVANE_ASSIGN(mx::array z, ctx.astype(*w_zp, mx::float32));
    // Weight zero points belong to output channels, which are axis 0 of the weights, so a vector
    // has to be lined up with that axis rather than the last one.
    KORVANE_ASSIGN(z, align_per_axis(ctx, z, static_cast<int32_t>(w.ndim()), 0));
    KORVANE_ASSIGN(w, ctx.binary(mx::subtract, w, z));
  }
  KORVANE_ASSIGN(const auto strides, conv_list(node, "strides", n, 1));
  KORVANE_ASSIGN(const auto dilations, conv_list(node, "dilations", n, 1));
  KORVANE_ASSIGN(const auto pads, conv_list(node, "pads", 2 * n, 0));
  const auto groups = static_cast<int32_t>(node.int_attr("group", 1));
  // MLX convolves with channels last, whereas ONNX puts them on axis 1. The input is converted
  // here and the result converted back at the end, so callers can go on treating axis 1 as the
  // channels.
  KORVANE_ASSIGN(mx::array xl, conv::to_channels_last(ctx, x, n));
  // Splits the pads into begin and end halves: with n = 2, [1, 2, 1, 2] becomes {1, 2} and {1, 2}.
  const auto begin = pads.begin() + static_cast<std::ptrdiff_t>(n);
  const conv::ConvWindow win{strides, std::vector<int32_t>(pads.begin(), begin),
                             std::vector<int32_t>(begin, pads.end()), dilations};
  KORVANE_ASSIGN(mx::array y, conv::conv_channels_last(ctx, xl, w, "", win, groups));
  return conv::from_channels_last(ctx, y, n);
}

Status conv_integer_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(mx::array x, ctx.input(node, 0));
  KORVANE_ASSIGN(mx::array w, ctx.input(node, 1));
  std::optional<mx::array> x_zp, w_zp;
  if (node.has_input(2)) {
    KORVANE_ASSIGN(x_zp, ctx.input(node, 2));
  }
  if (node.has_input(3)) {
    KORVANE_ASSIGN(w_zp, ctx.input(node, 3));
  }
  KORVANE_ASSIGN(mx::array acc, centered_conv(ctx, node, x, w, x_zp, w_zp, x.ndim() - 2));
  // Rounding precedes the truncating cast for the same reason as in matmul_integer_op.
  KORVANE_ASSIGN(acc, round_half_even(ctx, acc));
  KORVANE_ASSIGN(acc, ctx.astype(acc, mx::int32));
  return ctx.bind_output(node, 0, acc);
}

Status qlinear_conv_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(mx::array x, ctx.input(node, 0));
  KORVANE_ASSIGN(mx::array x_scale, as_f32(ctx, node, 1));
  KORVANE_ASSIGN(mx::array w, ctx.input(node, 3));
  KORVANE_ASSIGN(mx::array w_scale, as_f32(ctx, node, 4));
  KORVANE_ASSIGN(mx::array y_scale, as_f32(ctx, node, 6));
  std::optional<mx::array> x_zp, w_zp;
  if (node.has_input(2)) {
    KORVANE_ASSIGN(x_zp, ctx.input(node, 2));
  }
  if (node.has_input(5)) {
    KORVANE_ASSIGN(w_zp, ctx.input(node, 5));
  }
  KORVANE_ASSIGN(mx::array acc, centered_conv(ctx, node, x, w, x_zp, w_zp, x.ndim() - 2));
  const int32_t r = static_cast<int32_t>(acc.ndim());
  // ONNX defines the bias in units of x_scale * w_scale with zero point 0, the same units as the
  // convolution sums. It must therefore be added before the rescaling, lined up with the output
  // channels on axis 1.
  if (node.has_input(8)) {
    KORVANE_ASSIGN(mx::array bias, as_f32(ctx, node, 8));
    KORVANE_ASSIGN(bias, align_per_axis(ctx, bias, r, 1));
    KORVANE_ASSIGN(acc, ctx.binary(mx::add, acc, bias));
  }
  // One factor carries the sums into output units. With x_scale 0.5, w_scale 0.2 and y_scale 0.05
  // it is 2, so a sum of 30 becomes 60, and an output zero point of 10 makes it 70. Per-channel
  // weight scales give a vector, which is why the factor is aligned to axis 1 before use.
  KORVANE_ASSIGN(mx::array factor, ctx.binary(mx::multiply, x_scale, w_scale));
  KORVANE_ASSIGN(factor, ctx.binary(mx::divide, factor, y_scale));
  KORVANE_ASSIGN(factor, align_per_axis(ctx, factor, r, 1));
  KORVANE_ASSIGN(acc, ctx.binary(mx::multiply, acc, factor));
  // As in qlinear_matmul_op, the value is rounded before the zero point is added and saturated
  // only after it.
  KORVANE_ASSIGN(acc, round_half_even(ctx, acc));
  if (node.has_input(7)) {
    KORVANE_ASSIGN(mx::array zp, as_f32(ctx, node, 7));
    KORVANE_ASSIGN(zp, align_per_axis(ctx, zp, r, 1));
    KORVANE_ASSIGN(acc, ctx.binary(mx::add, acc, zp));
  }
  KORVANE_ASSIGN(mx::array y, saturate(ctx, acc, output_type(node), "QLinearConv"));
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::quant
