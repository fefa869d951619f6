// Reductions, arg-reductions, Hardmax, cumulative sums and products, TopK.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::reduction {

// Decline texts shared by the family's claims.
inline constexpr const char kOneAxisValue[] = "axis initializer must contain exactly one value";

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

// ---- Shared claim and lowering steps
// --------------------------------------------

// Declines "{name} must be 0 or 1 (got {v})" unless the integer attribute
// (default dflt) is 0 or 1, compared unsigned so negatives fail too.
std::optional<ClaimDecision> zero_or_one(const NodeView& node, const char* name, int64_t dflt);
// An integer attribute that is present and not 0.
bool attr_on(const NodeDesc& node, const char* name);
// The axis attribute (low 32 bits, as given) wrapped once into [0, rank); none
// when it stays outside.
std::optional<int32_t> attr_axis(const NodeDesc& node, int64_t dflt, int64_t rank);

// ---- Reduce operators
// -------------------------------------------------------------

enum class ReduceKind : uint8_t { Sum = 0, Max = 1, Mean = 2, Min = 3, Prod = 4, LogSumExp = 5 };
enum class PreStep : uint8_t { None = 0, Abs = 1, Square = 2 };
enum class PostStep : uint8_t { None = 0, Log = 1, Sqrt = 2 };

ClaimDecision reduction_claim(const NodeView& node, bool float_only);
ClaimDecision reduce_numeric_claim(const NodeView& node);
ClaimDecision reduce_float_claim(const NodeView& node);
// True when every axis lies in [-rank, rank) and no two name the same axis.
bool axes_are_valid(const std::vector<int64_t>& axes, uint64_t rank);

Status reduce(TranslationContext& ctx, const NodeDesc& node, ReduceKind kind, PreStep pre,
              PostStep post);
Status reduce_sum_op(TranslationContext& ctx, const NodeDesc& node);
Status reduce_max_op(TranslationContext& ctx, const NodeDesc& node);
Status reduce_mean_op(TranslationContext& ctx, const NodeDesc& node);
Status reduce_min_op(TranslationContext& ctx, const NodeDesc& node);
Status reduce_prod_op(TranslationContext& ctx, const NodeDesc& node);
Status reduce_sumsquare_op(TranslationContext& ctx, const NodeDesc& node);
Status reduce_l1_op(TranslationContext& ctx, const NodeDesc& node);
Status reduce_l2_op(TranslationContext& ctx, const NodeDesc& node);
Status reduce_logsum_op(TranslationContext& ctx, const NodeDesc& node);
Status reduce_logsumexp_op(TranslationContext& ctx, const NodeDesc& node);

// ---- ArgMax, ArgMin, Hardmax
// -------------------------------------------------------

ClaimDecision argminmax_claim(const NodeView& node);
Status argmax_op(TranslationContext& ctx, const NodeDesc& node);
Status argmin_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision hardmax_claim(const NodeView& node);
Status hardmax_op(TranslationContext& ctx, const NodeDesc& node);

// ---- CumSum, CumProd
// ---------------------------------------------------------------

ClaimDecision cumsum_claim(const NodeView& node);
ClaimDecision cumprod_claim(const NodeView& node);
Status cumsum_op(TranslationContext& ctx, const NodeDesc& node);
Status cumprod_op(TranslationContext& ctx, const NodeDesc& node);
// The value of a one-element INT32 or INT64 graph input or initializer.
Result<int64_t> read_scalar_int(TranslationContext& ctx, const TensorRef& t);

// ---- TopK
// ----------------------------------------------------------------------------

ClaimDecision topk_claim(const NodeView& node);
Status topk_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::reduction
