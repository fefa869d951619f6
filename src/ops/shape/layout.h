// Reshaping and layout operators and generators: Reshape, Flatten, Squeeze,
// Unsqueeze, Transpose, Concat, Expand, Tile, Identity, Shape, Size,
// ConstantOfShape, EyeLike, DepthToSpace, SpaceToDepth and Range.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::shape {

// ---- Reshaping (layout.cpp) ------------------------------------------------------
ClaimDecision reshape_claim(const NodeView& node);
Status reshape_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision flatten_claim(const NodeView& node);
Status flatten_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision unsqueeze_claim(const NodeView& node);
ClaimDecision squeeze_claim(const NodeView& node);
Status squeeze_op(TranslationContext& ctx, const NodeDesc& node);
Status unsqueeze_op(TranslationContext& ctx, const NodeDesc& node);
// Squeeze's and Unsqueeze's axes: input 1 when present, else the `axes`
// attribute, else none.
Result<std::optional<std::vector<int64_t>>> read_list_input_or_attr(TranslationContext& ctx,
                                                                    const NodeDesc& node);

// ---- Layout (layout.cpp) ---------------------------------------------------------
Status transpose_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision concat_claim(const NodeView& node);
Status concat_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision expand_claim(const NodeView& node);
Status expand_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision tile_claim(const NodeView& node);
Status tile_op(TranslationContext& ctx, const NodeDesc& node);
// Forced in a quantized-attention graph; counted there when its repeats are computed.
uint32_t tile_graph_roles(const NodeView& node);
ClaimDecision identity_claim(const NodeView& node);
Status identity_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision depth_to_space_claim(const NodeView& node);
Status depth_to_space_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision space_to_depth_claim(const NodeView& node);
Status space_to_depth_op(TranslationContext& ctx, const NodeDesc& node);

// ---- Generators (generators.cpp) -------------------------------------------------
ClaimDecision shape_claim(const NodeView& node);
Status shape_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision size_claim(const NodeView& node);
Status size_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision constant_of_shape_claim(const NodeView& node);
Status constant_of_shape_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision eye_like_claim(const NodeView& node);
Status eye_like_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision range_claim(const NodeView& node);
Status range_op(TranslationContext& ctx, const NodeDesc& node);
// Forced in a quantized-attention graph; counted there with a constant delta
// of 1 and a computed start or limit.
uint32_t range_graph_roles(const NodeView& node);
// One of Range's scalar inputs as a double.
Result<double> read_range_scalar(TranslationContext& ctx, const NodeDesc& node, size_t k);
// A double rounded to nearest-even into an IEEE half (is_bf16 false) or a
// bfloat16 (true): overflow to infinity, NaN kept quiet with its sign,
// subnormals kept.
uint16_t narrow_to_16(double v, bool is_bf16);

// ---- Shared by the claims and lowerings above (layout.cpp) ------------------------
// "{op} expects {n} input(s) and 1 output, got {}in/{}out" unless the node has
// exactly n inputs and 1 output.
std::optional<ClaimDecision> exact_io_decline(const NodeView& node, const char* op, size_t n);
// Integer values of input slot i (host read or evaluated intermediate).
Result<std::vector<int64_t>> input_ints(TranslationContext& ctx, const NodeDesc& node, size_t i);

}  // namespace korvane_ep::shape
