// The ONNX quantization operators: linear and dynamic quantization,
// dequantization, and the integer and QLinear matrix products and
// convolutions (computed exactly in float32 for 8-bit operands).
#pragma once

#include <optional>
#include <vector>

#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::quant {

ClaimDecision quantize_linear_claim(const NodeView& node);
ClaimDecision dequantize_linear_claim(const NodeView& node);
ShapeSafety quantize_linear_compile_shape_safety(const NodeView& node);
ShapeSafety dequantize_linear_compile_shape_safety(const NodeView& node);
Status quantize_linear_op(TranslationContext& ctx, const NodeDesc& node);
Status dequantize_linear_op(TranslationContext& ctx, const NodeDesc& node);

ClaimDecision dynamic_quantize_linear_claim(const NodeView& node);
Status dynamic_quantize_linear_op(TranslationContext& ctx, const NodeDesc& node);

// Largest reduction length whose 8-bit products sum exactly in float32.
inline constexpr int64_t kMaxExactAccum = 256;

ClaimDecision matmul_integer_claim(const NodeView& node);
ClaimDecision qlinear_matmul_claim(const NodeView& node);
Status matmul_integer_op(TranslationContext& ctx, const NodeDesc& node);
Status qlinear_matmul_op(TranslationContext& ctx, const NodeDesc& node);

bool conv_attrs_ok(const NodeView& node, size_t n, const std::vector<int64_t>& w_dims, int64_t c,
                   int64_t group);
bool conv_accum_exact(const std::vector<int64_t>& w_dims);
ClaimDecision conv_integer_claim(const NodeView& node);
ClaimDecision qlinear_conv_claim(const NodeView& node);
Status conv_integer_op(TranslationContext& ctx, const NodeDesc& node);
Status qlinear_conv_op(TranslationContext& ctx, const NodeDesc& node);
// (x - x_zp) convolved with (w - w_zp) in float32, channels-first result.
Result<mx::array> centered_conv(TranslationContext& ctx, const NodeDesc& node, mx::array x,
                                mx::array w, const std::optional<mx::array>& x_zp,
                                const std::optional<mx::array>& w_zp, size_t n);

}  // namespace korvane_ep::quant
