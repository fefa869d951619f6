// The ONNX-ML linear and support-vector models: LinearClassifier,
// LinearRegressor, SVMRegressor and SVMClassifier. Every model parameter is a
// node attribute; the lowerings rebuild their constants at each translation
// and compute in float32.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::onnx_ml_linear {

// Decline texts shared by the family's claims.
inline constexpr const char kLabelsInt64[] = "labels output must be int64 [N]";
inline constexpr const char kStringLabels[] = "string class labels are unsupported";
inline constexpr const char kIntegerLabels[] = "integer class labels are required";

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

constexpr int32_t kAttrFloats = 4;  // the host's FLOATS attribute type code
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// ---- Shared claim checks (each gives the decline, or nothing) ---------------------

// t has exactly this element type and static shape.
bool is_tensor_of(const TensorInfo& t, int32_t elem_type, const std::vector<int64_t>& shape);

// Input 0 is FLOAT/INT32/INT64 of a static rank-1 [F] (n = 1) or rank-2 [N, F] shape.
std::optional<ClaimDecision> static_numeric_input(const NodeView& node, int64_t& n, int64_t& f);
// Exactly 1 input and `outputs` (1 or 2) outputs, then static_numeric_input.
std::optional<ClaimDecision> model_io(const NodeView& node, size_t outputs, int64_t& n, int64_t& f);
// Each named attribute exists as FLOATS.
std::optional<ClaimDecision> require_floats(const NodeView& node,
                                            std::initializer_list<const char*> names);
// The coefficients hold t rows of f features and the intercepts, when given,
// t values: what linear_scores checks, declined with its text.
std::optional<ClaimDecision> weights_fit(const NodeView& node, int64_t t, int64_t f);
// post_transform is absent or one of the five known texts.
std::optional<ClaimDecision> valid_post(const NodeView& node);

// ---- Shared translation steps -------------------------------------------------------

// The required FLOATS attribute name.
Result<std::vector<float>> floats(const NodeDesc& node, const char* name);
// Input 0 as float32 [N, F]; a rank-1 [F] input is one row.
struct Input2d {
  mx::array x;
  int32_t n = 0;
  int32_t f = 0;
};
Result<Input2d> input_2d(TranslationContext& ctx, const NodeDesc& node);
// A host list of floats as a float32 array of the given shape (the caller
// checked the element count).
Result<mx::array> const_f32(TranslationContext& ctx, const float* data,
                            const std::vector<int32_t>& shape);
// x [N, F] times the transpose of coefficients [t, F], plus intercepts [t]
// when given: float32 [N, t].
Result<mx::array> linear_scores(TranslationContext& ctx, const mx::array& x, int32_t f,
                                const std::vector<float>& coefficients,
                                const std::vector<float>& intercepts, int64_t t);
// Labels of single-column scores: labels[1] where s > 0, else labels[0]; int64 [N].
Result<mx::array> binary_labels(TranslationContext& ctx, const mx::array& s,
                                const std::vector<int64_t>& labels);
// The label of each row's largest score (the first of equal ones); int64 [N].
Result<mx::array> argmax_labels(TranslationContext& ctx, const mx::array& scores,
                                const std::vector<int64_t>& labels);
// labels[idx] for an index array whose values lie in [0, labels.size()).
Result<mx::array> labels_from_indices(TranslationContext& ctx, const std::vector<int64_t>& labels,
                                      const mx::array& idx);
// post_transform applied to scores [N, C].
Result<mx::array> transform(TranslationContext& ctx, const mx::array& scores,
                            const std::string& post);

// ---- SVM kernels ----------------------------------------------------------------------

// kernel_type is known, with FLOATS kernel_params for the non-linear kernels.
std::optional<ClaimDecision> svm_kernel_claim(const NodeView& node);
// kernel_params: anything for LINEAR, exactly [gamma, coef0, degree] otherwise.
Result<std::vector<float>> svm_params(const NodeDesc& node, const std::string& kernel);
// The kernel matrix k(x_i, sv_j): float32 [N, n].
Result<mx::array> svm_kernel(TranslationContext& ctx, const mx::array& x,
                             const std::vector<float>& sv, int64_t n, int32_t f,
                             const std::string& kernel, const std::vector<float>& params);
// Platt-scaled, pairwise-coupled probabilities of a binary model from its
// decision values d [N]: float32 [N, 2].
Result<mx::array> binary_probability(TranslationContext& ctx, const mx::array& d, float a, float b);

// ---- Operators ---------------------------------------------------------------------------

ClaimDecision linear_classifier_claim(const NodeView& node);
Status linear_classifier_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision linear_regressor_claim(const NodeView& node);
Status linear_regressor_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision svm_regressor_claim(const NodeView& node);
Status svm_regressor_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision svm_classifier_claim(const NodeView& node);
Status svm_classifier_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::onnx_ml_linear
