// The ONNX-ML feature-preprocessing operators (domain "ai.onnx.ml"), numeric
// forms only: Scaler, Normalizer, Binarizer, Imputer, LabelEncoder,
// OneHotEncoder, FeatureVectorizer and ArrayFeatureExtractor.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/element_types.h"
#include "bindings/mlx.h"
#include "registry/claim_steps.h"
#include "registry/registry.h"

namespace korvane_ep::onnx_ml_preprocess {

// Decline texts shared by the family's claims.
inline constexpr const char kSharedNumericDtype[] =
    "input/output must share float32, int32, or int64 dtype";

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

// ---- Shared helpers ---------------------------------------------------------------
// Exactly 1 input and 1 output, both with tensor information.
std::optional<ClaimDecision> io1(const NodeView& node, UnaryIo& io);
// io1, then one static shape for input and output, of rank >= 1 when
// non_scalar.
std::optional<ClaimDecision> io1_same_shape(const NodeView& node, UnaryIo& io, bool non_scalar);
// Every dimension known and within MLX's i32 range.
bool is_static(const std::vector<int64_t>& shape);
// FLOAT, INT32 or INT64.
bool is_numeric(int32_t elem_type);
// 1-D float32 array of the values.
Result<mx::array> float_vector(TranslationContext& ctx, const std::vector<float>& values);
// 1-D array of the values in ref's element type.
Result<mx::array> int_vector(TranslationContext& ctx, const std::vector<int64_t>& values,
                             const mx::array& ref);

// ---- Operators ----------------------------------------------------------------------
ClaimDecision array_feature_extractor_claim(const NodeView& node);
Status array_feature_extractor_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision binarizer_claim(const NodeView& node);
Status binarizer_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision imputer_claim(const NodeView& node);
Status imputer_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision normalizer_claim(const NodeView& node);
Status normalizer_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision one_hot_encoder_claim(const NodeView& node);
Status one_hot_encoder_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision scaler_claim(const NodeView& node);
Status scaler_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision feature_vectorizer_claim(const NodeView& node);
Status feature_vectorizer_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision label_encoder_claim(const NodeView& node);
Status label_encoder_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::onnx_ml_preprocess
