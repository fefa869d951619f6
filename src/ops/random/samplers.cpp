// Bernoulli and Multinomial: samples drawn from distributions given as
// input tensors.
#include <fmt/format.h>

#include <limits>

#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/random/random.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::random {

namespace {

// Applies to the input tensor of both samplers; their output types are checked separately.
bool is_probability_type(int32_t t) {
  return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
}

// Every type a boolean sample is cast to; UINT64 and DOUBLE are left out.
bool is_bernoulli_output(int32_t t) {
  // A type that is not listed here declines the node, so a new output type has to be added before
  // Bernoulli can be claimed with it.
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return true;
    default:
      return false;
  }
}

}  // namespace

ClaimDecision bernoulli_claim(const NodeView& node) {
  UnaryIo io;
  // Arity, seed and tensor information are settled first; the checks below may then read io.x and
  // io.y freely.
  if (auto d = read_seeded_unary_io(node, io)) return *d;
  if (!is_probability_type(io.x.elem_type)) {
    return ClaimDecision::decline(
        fmt::format("probability input dtype must be float32 or float16, got {}",
                    ort_dtype_name(io.x.elem_type)));
  }
  if (!is_bernoulli_output(io.y.elem_type)) {
    return ClaimDecision::decline(
        fmt::format("output dtype {} is unsupported", ort_dtype_name(io.y.elem_type)));
  }
  // Without a dtype attribute the samples take the type of the probabilities, so a float32 input
  // with a bool output needs the attribute to say bool.
  int64_t dtype = node.int_attr("dtype", io.x.elem_type);
  if (auto d = dtype_attr_decline(dtype, io.y.elem_type)) return *d;
  if (auto d = shape_compat_decline(io.x, io.y)) return *d;
  return ClaimDecision::claim();
}

// The accepted form is [batch, classes] in and [batch, sample_size] out. Unknown batch and sample
// dimensions pass, but the number of classes must be known.
ClaimDecision multinomial_claim(const NodeView& node) {
  UnaryIo io;
  if (auto d = read_seeded_unary_io(node, io)) return *d;
  if (!is_probability_type(io.x.elem_type)) {
    return ClaimDecision::decline(fmt::format("input dtype must be float32 or float16, got {}",
                                              ort_dtype_name(io.x.elem_type)));
  }
  int32_t out = io.y.elem_type;
  if (out != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 && out != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    return ClaimDecision::decline(
        fmt::format("output dtype must be int32 or int64, got {}", ort_dtype_name(out)));
  }
  // The default is int32, so an int64 output is claimed only when dtype names it.
  int64_t dtype = node.int_attr("dtype", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
  if (auto d = dtype_attr_decline(dtype, out)) return *d;
  const auto& xs = io.x.shape;
  const auto& ys = io.y.shape;
  // Must come before the indexing of xs and ys below.
  if (xs.size() != 2 || ys.size() != 2) {
    return ClaimDecision::decline(
        fmt::format("input/output must both have rank 2, got rank {} -> {}", xs.size(), ys.size()));
  }
  // An unknown dimension is negative and fails this test together with 0; with no classes there
  // would be nothing to pick from.
  if (xs[1] < 1) {
    return ClaimDecision::decline(
        fmt::format("class dimension must be static and positive (got {})", xs[1]));
  }
  int64_t samples = node.int_attr("sample_size", 1);
  // The count becomes an array dimension in multinomial_op, and those are 32-bit.
  if (samples < 1 || samples > std::numeric_limits<int32_t>::max()) {
    return ClaimDecision::decline(
        fmt::format("sample_size must be in 1..=i32::MAX (got {})", samples));
  }
  if (xs[0] >= 0 && ys[0] >= 0 && xs[0] != ys[0]) {
    return ClaimDecision::decline(
        fmt::format("batch dimensions must match, got {} -> {}", xs[0], ys[0]));
  }
  // With sample_size 3 an output of [2, 3] or [2, -1] passes and [2, 4] declines.
  if (ys[1] >= 0 && ys[1] != samples) {
    return ClaimDecision::decline(
        fmt::format("output sample dimension must equal sample_size {}, got {}", samples, ys[1]));
  }
  return ClaimDecision::claim();
}

Status bernoulli_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto p, ctx.input(node, 0));
  KORVANE_ASSIGN(auto dt, ctx.output_dtype(node, 0));
  KORVANE_ASSIGN(auto key, random_key(ctx, node));
  // Passing p's own shape gives one independent draw per element, true with that element's
  // probability. The result is boolean, so the cast below turns it into 0 and 1 for numeric
  // outputs.
  KORVANE_ASSIGN(auto drawn, ctx.emit([&](const mx::Stream& s) {
    return mx::random::bernoulli(p, p.shape(), key, s);
  }));
  KORVANE_ASSIGN(auto y, ctx.astype(drawn, dt));
  return ctx.bind_output(node, 0, y);
}

Status multinomial_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto logits, ctx.input(node, 0));
  KORVANE_ASSIGN(auto dt, ctx.output_dtype(node, 0));
  // The attribute is converted again with its own check, because the translator needs it as a
  // 32-bit dimension.
  KORVANE_ASSIGN(auto samples, index_safety::shape_dim(node.int_attr("sample_size", 1)));
  // The sampler draws one noise value per (row, sample, class); the attribute
  // sizes that array, so it must fit the host.
  std::vector<int32_t> noise = ctx.shape_of(logits);
  // The sample count goes in just before the class axis: logits of [2, 5] with 3 samples give [2,
  // 3, 5], or 30 values. For an empty shape the offset is 0, since stepping back from end() would
  // leave the vector.
  noise.insert(noise.end() - (noise.empty() ? 0 : 1), samples);
  // Has to run before the draw is emitted. The element size is that of the logits, not of the
  // integer output.
  KORVANE_TRY(index_safety::require_allocatable(noise, mx::size_of(logits.dtype()),
                                                "Multinomial sampling noise"));
  KORVANE_ASSIGN(auto key, random_key(ctx, node));
  KORVANE_ASSIGN(auto drawn, ctx.emit([&](const mx::Stream& s) {
    // Axis -1 is the class axis. It is replaced by the sample count, so [2, 5] with 3 samples
    // gives [2, 3] class indices. The inputs are taken as unnormalised log-probabilities and need
    // no softmax first.
    return mx::random::categorical(logits, -1, samples, key, s);
  }));
  // The indices do not come out in the type the node declares, so they are cast to int32 or int64
  // here.
  KORVANE_ASSIGN(auto y, ctx.astype(drawn, dt));
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::random
