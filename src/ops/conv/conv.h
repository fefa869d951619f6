// Convolution, transposed and deformable convolution, and pooling.
#pragma once

#include <string>
#include <vector>

#include "bindings/mlx.h"

#include "engine/plan.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::conv {

// Appends the module's rows in table order.
void register_conv(std::vector<RegisteredOp>& rows);

// Conv1D and Conv2D with groups, strides, dilations, explicit or automatic
// pads and an optional bias; batch and spatial dims may be dynamic.
ClaimDecision conv_claim(const NodeView& node);
Status conv_op(TranslationContext& ctx, const NodeDesc& node);

// The BatchNormalization (inference form) among nodes that alone reads the
// Conv's output, when the Conv's weight and bias and the normalization's
// scale, B, mean and variance are float32 initializers and the output is no
// graph output; null otherwise.
const NodeDesc* folded_batch_norm(const std::vector<NodeDesc>& nodes, const NodeDesc& conv);
// The Conv row's plan hook: such a pair folds (the Conv takes the
// normalization's inputs 1 to 4 as its inputs 3 to 6, the normalization is
// absorbed).
void fold_batch_norm_hook(std::vector<NodeDesc>& nodes, size_t index);
bool has_folded_batch_norm(const NodeDesc& conv);
// The folded weight W * a (a = scale / sqrt(var + eps) per output channel),
// bias (B_conv * a) + B - mean * a, and the weight key they are cached under.
struct FoldedConv {
  mx::array w, bias;
  std::string key;
};
Result<FoldedConv> fold_batch_norm(TranslationContext& ctx, const NodeDesc& conv,
                                   const mx::array& w);

// DeformConv (opset 22+) on static shapes: bilinear sampling at offset
// positions, im2col and one matrix product per weight group.
ClaimDecision deform_conv_claim(const NodeView& node);
Status deform_conv_op(TranslationContext& ctx, const NodeDesc& node);
// X's values at safe corner rows and columns ([N, oh, ow] int32, inside X)
// for the channels whose flat bases ([N, cb, 1, 1]) are given: [N, cb, oh, ow].
Result<mx::array> deform_take(TranslationContext& ctx, const mx::array& flat_x,
                              const mx::array& bases, const mx::array& row, const mx::array& col,
                              int32_t width);

// ConvTranspose2D: one group, no dilation, no auto_pad, symmetric pads, no
// output_shape; output_padding supported. Only the batch may be dynamic.
ClaimDecision conv_transpose_claim(const NodeView& node);
Status conv_transpose_op(TranslationContext& ctx, const NodeDesc& node);

// AveragePool and MaxPool (2-D, ceil_mode 0, no dilation; MaxPool without
// Indices) share one claim and one lowering; LpPool has static C, H and W.
ClaimDecision pool_claim(const NodeView& node, bool average);
ClaimDecision average_pool_claim(const NodeView& node);
ClaimDecision max_pool_claim(const NodeView& node);
ClaimDecision lp_pool_claim(const NodeView& node);
Status pool_op(TranslationContext& ctx, const NodeDesc& node, bool average);
Status average_pool_op(TranslationContext& ctx, const NodeDesc& node);
Status max_pool_op(TranslationContext& ctx, const NodeDesc& node);
Status lp_pool_op(TranslationContext& ctx, const NodeDesc& node);

// Window view of a row-major channels-last [N, Hp, Wp, C] array:
// [N, oh, ow, kH, kW, C] over the same buffer. The caller keeps the window
// inside the array (kernel <= padded extent, positive strides).
Result<mx::array> sliding_windows_2d(TranslationContext& ctx, const mx::array& a,
                                     const std::vector<int32_t>& kernel,
                                     const std::vector<int32_t>& strides);
// Mean (average) or max over the window axes 3 and 4: [N, oh, ow, C].
Result<mx::array> reduce_pool_windows(TranslationContext& ctx, const mx::array& v, bool average);
Result<mx::array> sum_axes34(TranslationContext& ctx, const mx::array& v);

// GlobalAveragePool and GlobalMaxPool share one claim.
ClaimDecision global_pool_claim(const NodeView& node);
ClaimDecision global_lp_pool_claim(const NodeView& node);
Status global_pool_op(TranslationContext& ctx, const NodeDesc& node, bool mean);
Status global_average_pool_op(TranslationContext& ctx, const NodeDesc& node);
Status global_max_pool_op(TranslationContext& ctx, const NodeDesc& node);
Status global_lp_pool_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::conv
