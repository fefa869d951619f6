/*
 * Registers the numeric preprocessing operators and supplies the checks and constant builders
 * their code shares. Each registry row pairs a translation function with the claim function that
 * decides whether a node is accepted. Claims use the shape and type helpers, where an empty
 * optional means that checking may continue. Translations use the vector builders to turn
 * attribute lists into one-dimensional arrays.
 */
#include "ops/onnx_ml_preprocess/onnx_ml_preprocess.h"

#include <limits>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/domains.h"

namespace korvane_ep::onnx_ml_preprocess {

namespace {
using domains::kMl;
}  // namespace

// | # | op type               | since | shape safety       |
// |---|-----------------------|-------|--------------------|
// | 1 | ArrayFeatureExtractor | any   | shapeless-safe     |
// | 2 | Binarizer             | any   | shapeless-safe     |
// | 3 | Imputer               | any   | shapeless-safe     |
// | 4 | Normalizer            | any   | shapeless-safe     |
// | 5 | OneHotEncoder         | any   | shapeless-safe     |
// | 6 | Scaler                | any   | shapeless-safe     |
// | 7 | FeatureVectorizer     | any   | specialised: Slice |
// | 8 | LabelEncoder          | 2+    | shapeless-safe     |
void register_ops(std::vector<RegisteredOp>& rows) {
  // Shared by all rows except FeatureVectorizer, whose slice end is taken from the input's
  // concrete row count.
  const auto safe = CompileShapeSafety::safe();
  rows.push_back({safe, kMl, "ArrayFeatureExtractor", array_feature_extractor_op,
                  array_feature_extractor_claim, -1, -1});
  rows.push_back({safe, kMl, "Binarizer", binarizer_op, binarizer_claim, -1, -1});
  rows.push_back({safe, kMl, "Imputer", imputer_op, imputer_claim, -1, -1});
  rows.push_back({safe, kMl, "Normalizer", normalizer_op, normalizer_claim, -1, -1});
  rows.push_back({safe, kMl, "OneHotEncoder", one_hot_encoder_op, one_hot_encoder_claim, -1, -1});
  rows.push_back({safe, kMl, "Scaler", scaler_op, scaler_claim, -1, -1});
  rows.push_back(
      {CompileShapeSafety::shape_specialised_only(lacks_output_shapes(MlxPrimitive::Slice)), kMl,
       "FeatureVectorizer", feature_vectorizer_op, feature_vectorizer_claim, -1, -1});
  // The 2 limits this row to version 2 and later; the other rows carry -1 there, the table's
  // "any".
  rows.push_back({safe, kMl, "LabelEncoder", label_encoder_op, label_encoder_claim, 2, -1});
}

std::optional<ClaimDecision> io1(const NodeView& node, UnaryIo& io) {
  return read_unary_io(node, io);
}

std::optional<ClaimDecision> io1_same_shape(const NodeView& node, UnaryIo& io, bool non_scalar) {
  if (auto d = io1(node, io)) return d;
  // Testing only the input for static dimensions is enough, because equality extends the result to
  // the output.
  bool same = io.x.has_shape && is_static(io.x.shape) && io.x.shape == io.y.shape;
  if (non_scalar && (!same || io.x.shape.empty())) {
    return ClaimDecision::decline("input/output must have equal static non-scalar shapes");
  }
  if (!same) return ClaimDecision::decline("input/output shapes must be equal and static");
  return std::nullopt;
}

bool is_static(const std::vector<int64_t>& shape) {
  // Negative dimensions count as unknown. A zero dimension passes, and so does the empty shape of
  // a scalar.
  for (int64_t d : shape) {
    if (d < 0 || d > std::numeric_limits<int32_t>::max()) return false;
  }
  return true;
}

bool is_numeric(int32_t t) {
  return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ||
         t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

Result<mx::array> float_vector(TranslationContext& ctx, const std::vector<float>& values) {
  std::vector<mx::array> parts;
  parts.reserve(values.size());
  // Each value becomes its own scalar, and stacking N of them on axis 0 gives shape [N].
  for (float v : values) parts.push_back(ctx.scalar_f32(v));
  return ctx.stack(parts, 0);
}

Result<mx::array> int_vector(TranslationContext& ctx, const std::vector<int64_t>& values,
                             const mx::array& ref) {
  std::vector<mx::array> parts;
  parts.reserve(values.size());
  for (int64_t v : values) {
    // Converting to ref's type lets the result be compared or combined with ref without type
    // promotion; one_hot_encoder_op relies on this for its equality test.
    KORVANE_ASSIGN(auto c, ctx.astype(ctx.scalar_i64(v), ref.dtype()));
    parts.push_back(c);
  }
  return ctx.stack(parts, 0);
}

}  // namespace korvane_ep::onnx_ml_preprocess
