// Element-wise operators that keep their inputs' shape (up to broadcasting):
// arithmetic, comparison, logical and bitwise operators, casts and the
// softmax family. Its rows come first in the registry.
#pragma once

#include <optional>
#include <vector>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "lib/result.h"
#include "registry/claim_steps.h"
#include "registry/registry.h"

namespace korvane_ep::elementwise {

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

using IntTypeTest = bool (*)(int32_t onnx_type);

// Lowerings of one MLX operation: fn of input 0 (and input 1), bound to output 0.
Status lower_unary(TranslationContext& ctx, const NodeDesc& node, TranslationContext::UnaryFn fn);
Status lower_binary(TranslationContext& ctx, const NodeDesc& node, TranslationContext::BinaryFn fn);

// Both inputs and the output of one element type; else the decline.
std::optional<ClaimDecision> one_dtype_decline(const BinaryIo& io);

// Binary arithmetic.
ClaimDecision binary_same_type_claim(const NodeView& node, IntTypeTest admit_int);
ClaimDecision float_or_index_binary_claim(const NodeView& node);  // Add and Mul
ClaimDecision sub_claim(const NodeView& node);
Status add_op(TranslationContext& ctx, const NodeDesc& node);
Status sub_op(TranslationContext& ctx, const NodeDesc& node);
Status mul_op(TranslationContext& ctx, const NodeDesc& node);

// Variadic operators.
ClaimDecision variadic_claim(const NodeView& node, bool numeric);
ClaimDecision numeric_variadic_claim(const NodeView& node);  // Max, Min
ClaimDecision float_variadic_claim(const NodeView& node);  // Sum, Mean
// Resolves every input and combines them left to right with f; one input
// gives that input's array itself.
Result<mx::array> fold_variadic(TranslationContext& ctx, const std::vector<TensorRef>& inputs,
                                TranslationContext::BinaryFn f);
Status max_op(TranslationContext& ctx, const NodeDesc& node);
Status min_op(TranslationContext& ctx, const NodeDesc& node);
Status sum_op(TranslationContext& ctx, const NodeDesc& node);
Status mean_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::elementwise
