// OneHotEncoder, FeatureVectorizer and ArrayFeatureExtractor: feature
// columns built, joined and selected.

#include <fmt/format.h>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/onnx_ml_preprocess/onnx_ml_preprocess.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::onnx_ml_preprocess {

namespace {
constexpr int32_t kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr int32_t kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}  // namespace

// Accepts only nodes whose shapes, types and attributes one_hot_encoder_op can reproduce; the
// first failed test decides the decline text.
ClaimDecision one_hot_encoder_claim(const NodeView& node) {
  UnaryIo io;
  if (auto d = io1(node, io)) return *d;
  if (!io.x.has_shape || !io.y.has_shape || !is_static(io.x.shape) || !is_static(io.y.shape)) {
    return ClaimDecision::decline("input/output shapes must be static");
  }
  if (!is_numeric(io.x.elem_type) || io.y.elem_type != kFloat) {
    return ClaimDecision::decline(
        "only numeric float32/int32/int64 input with float32 output is supported; strings are "
        "declined");
  }
  auto cats = node.ints_attr("cats_int64s");
  // Missing, wrongly typed and empty category lists are all declined. The mere presence of
  // cats_strings declines too, even beside a valid integer list.
  if (node.attr_type("cats_int64s") != ORT_OP_ATTR_INTS || !cats || cats->empty() ||
      node.has_attr("cats_strings")) {
    return ClaimDecision::decline("cats_int64s is required and cats_strings is declined");
  }
  // An absent attribute counts as 1. The translation never reads zeros, so this is the only place
  // where the setting is enforced.
  if (node.int_attr("zeros", 1) != 1) {
    return ClaimDecision::decline(
        "only zeros=1 is claimed so unknown categories have defined all-zero output");
  }
  // The categories become a new last axis: input [2,3] with 4 categories must produce [2,3,4].
  std::vector<int64_t> want = io.x.shape;
  want.push_back(static_cast<int64_t>(cats->size()));
  if (io.y.shape != want) {
    return ClaimDecision::decline(
        "output shape must be input shape plus the cats_int64s category count");
  }
  return ClaimDecision::claim();
}

// Compares each element with each category through broadcasting, so no loop or lookup table is
// needed.
Status one_hot_encoder_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto in, ctx.input(node, 0));
  // A float element is truncated toward zero before it is matched.
  KORVANE_ASSIGN(auto xi, ctx.astype(in, mx::int64));
  const auto* cats = node.ints_attr("cats_int64s");
  if (cats == nullptr) return fail("OneHotEncoder: missing cats_int64s");
  if (cats->empty()) return fail("OneHotEncoder: cats_int64s must be non-empty");
  // Passing xi as the reference makes the categories int64 as well, so the comparison is between
  // equal types.
  KORVANE_ASSIGN(auto c, int_vector(ctx, *cats, xi));
  // The added axis turns [...] into [...,1], which broadcasts against the K categories to [...,K].
  // With x = [2,7] and categories {1,2} the rows are [0,1] and [0,0]; a value that matches nothing
  // gives all zeros.
  KORVANE_ASSIGN(auto col, ctx.expand_dims(xi, -1));
  KORVANE_ASSIGN(auto m, ctx.binary(mx::equal, col, c));
  KORVANE_ASSIGN(auto y, ctx.astype(m, mx::float32));
  return ctx.bind_output(node, 0, y);
}

// Checks each input against its inputdimensions entry while adding up the output width, then
// compares the result with the declared output shape.
ClaimDecision feature_vectorizer_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, {1, kAnyCount, 1, 1},
                                FixedText{"expects at least 1 input and 1 output"})) {
    return *d;
  }
  const size_t n = node.num_inputs();
  auto y = node.output_info(0);
  if (!y) return ClaimDecision::decline(decline_text::kOutputInfo);
  if (!y->has_shape || !is_static(y->shape) || y->elem_type != kFloat || y->shape.size() != 2) {
    return ClaimDecision::decline("output must be a static rank-2 float32 tensor");
  }
  auto dims = node.ints_attr("inputdimensions");
  // The size test must come before the loop, which indexes dims by input number.
  if (node.attr_type("inputdimensions") != ORT_OP_ATTR_INTS || !dims || dims->size() != n) {
    return ClaimDecision::decline("inputdimensions must contain one entry per input");
  }
  // The first input sets rows and type, and later ones are compared with them; the j > 0 tests
  // keep these initial zeros out of the comparison.
  int64_t rows = 0, total = 0;
  int32_t type = 0;
  for (size_t j = 0; j < n; ++j) {
    auto x = node.input_info(j);
    if (!x) return ClaimDecision::decline(fmt::format("input {} is not a tensor", j));
    if (!x->has_shape || !is_static(x->shape) || !is_numeric(x->elem_type) ||
        (x->shape.size() != 1 && x->shape.size() != 2)) {
      return ClaimDecision::decline(
          fmt::format("input {}: must be a static rank-1/rank-2 float32/int32/int64 tensor", j));
    }
    // A rank-1 input is a single row: shape [5] means 1 row of width 5.
    int64_t r = x->shape.size() == 1 ? 1 : x->shape[0];
    int64_t w = x->shape.back();
    int64_t k = (*dims)[j];
    // An entry may select fewer columns than the input has, but at least one, so an input of width
    // 0 is always declined.
    if (k < 1 || k > w) {
      return ClaimDecision::decline(
          fmt::format("inputdimensions[{}]={} is outside available width {}", j, k, w));
    }
    if (j > 0 && r != rows)
      return ClaimDecision::decline("all inputs must have the same row count");
    if (j > 0 && x->elem_type != type) {
      return ClaimDecision::decline("all FeatureVectorizer inputs must have the same element type");
    }
    rows = r;
    type = x->elem_type;
    total += k;
  }
  // Inputs [2,3] with entry 2 and [2,4] with entry 4 need an output of [2,6].
  if (y->shape != std::vector<int64_t>{rows, total}) {
    return ClaimDecision::decline("output shape must be [rows, sum(inputdimensions)]");
  }
  return ClaimDecision::claim();
}

// Brings each input to a float32 matrix, keeps its first k columns and joins the pieces side by
// side in input order.
Status feature_vectorizer_op(TranslationContext& ctx, const NodeDesc& node) {
  const auto* dims = node.ints_attr("inputdimensions");
  if (dims == nullptr) return fail("FeatureVectorizer: missing inputdimensions");
  // Protects the (*dims)[i] read in the loop.
  if (dims->size() != node.inputs.size()) {
    return fail("FeatureVectorizer: inputdimensions count must match inputs");
  }
  std::vector<mx::array> pieces;
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    KORVANE_ASSIGN(auto a, ctx.input(node, i));
    if (a.ndim() != 1 && a.ndim() != 2) {
      return fail("MLX: FeatureVectorizer inputs must have rank 1 or 2");
    }
    int32_t rows = a.ndim() == 1 ? 1 : a.shape(0);
    int32_t width = a.shape(-1);
    int64_t k = (*dims)[i];
    // The bound by width also ensures that k fits the int32 cast used for the slice.
    if (k < 1 || k > width) return fail("FeatureVectorizer: inputdimensions value is out of range");
    KORVANE_ASSIGN(auto f, ctx.astype(a, mx::float32));
    // Gives rank-1 inputs an explicit row axis; without it they could not be sliced or joined as
    // matrices.
    KORVANE_ASSIGN(f, ctx.reshape(f, {rows, width}));
    // Columns past k are dropped. A full-width input needs no slice.
    if (k < width) {
      KORVANE_ASSIGN(f, ctx.slice(f, {0, 0}, {rows, static_cast<int32_t>(k)}));
    }
    pieces.push_back(f);
  }
  // Joining on axis 1 requires equal row counts, which the claim has checked and this function
  // does not test again.
  KORVANE_ASSIGN(auto y,
                 ctx.emit([&](const mx::Stream& s) { return mx::concatenate(pieces, 1, s); }));
  return ctx.bind_output(node, 0, y);
}

// Requires static shapes, equal data and output types, and a flat int64 index list. The index
// values are not examined here; the translation checks them.
ClaimDecision array_feature_extractor_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {2, 2, 1, 1}, "expects 2 inputs and 1 output", {0, 1}, {0},
                             decline_text::kAnInputOrOutputInfo, io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &idx = io.in[1], &y = io.out[0];
  if (!x.has_shape || !idx.has_shape || !y.has_shape || !is_static(x.shape) ||
      !is_static(idx.shape) || !is_static(y.shape)) {
    return ClaimDecision::decline("all tensor shapes must be static");
  }
  if (!is_numeric(x.elem_type) || y.elem_type != x.elem_type) {
    return ClaimDecision::decline(
        "only float32/int32/int64 data tensors are supported; string tensors are declined");
  }
  if (idx.elem_type != kInt64 || idx.shape.size() != 1) {
    return ClaimDecision::decline("indices must be a rank-1 int64 tensor");
  }
  // A scalar has no last dimension, and want.back() below would be undefined on an empty shape.
  if (x.shape.empty()) return ClaimDecision::decline("data input must have rank >= 1");
  std::vector<int64_t> want = x.shape;
  // Data [2,5] with 3 indices must give [2,3]; leading dimensions are unchanged.
  want.back() = idx.shape[0];
  if (y.shape != want) {
    return ClaimDecision::decline(
        "output shape must replace the final data dimension with the indices shape");
  }
  return ClaimDecision::claim();
}

Status array_feature_extractor_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto data, ctx.input(node, 0));
  KORVANE_ASSIGN(auto indices, ctx.input(node, 1));
  if (data.ndim() < 1) return fail("MLX: ArrayFeatureExtractor data input must have rank >= 1");
  // Selection is along the last axis, whatever the rank.
  int axis = static_cast<int>(data.ndim()) - 1;
  int64_t extent = data.shape(axis);
  // Indices come from the model: one outside the last axis fails the run, and
  // is clamped into it meanwhile.
  KORVANE_TRY(index_safety::require_readable_extent(extent, "ArrayFeatureExtractor"));
  // The order matters: the extent is vetted before extent - 1 becomes the upper limit. With an
  // extent of 5 the accepted indices are 0 to 4, so negative ones do not count from the end.
  KORVANE_TRY(index_safety::require_in_range(ctx, indices, 0, extent - 1, "Y"));
  KORVANE_ASSIGN(auto idx, index_safety::clamp_for_read(ctx, indices, extent));
  // Reads through the clamped idx, not the raw indices. As idx is one-dimensional, its length
  // simply replaces the last dimension.
  KORVANE_ASSIGN(auto taken,
                 ctx.emit([&](const mx::Stream& s) { return mx::take(data, idx, axis, s); }));
  KORVANE_ASSIGN(auto y, ctx.contiguous(taken));
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::onnx_ml_preprocess
