// MatMulNBits: a float activation times 4- or 8-bit block-quantized weights,
// and the weight, scale, bias and zero-point preparation that the other
// block-quantized operators share.
#pragma once

#include <cstdint>

#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::quant {

ClaimDecision matmulnbits_claim(const NodeView& node);
ShapeSafety matmulnbits_compile_shape_safety(const NodeView& node);
Status matmulnbits_op(TranslationContext& ctx, const NodeDesc& node);
// A packed-weight product for the run-grouped pair; an 8-bit one marks a
// quantized-attention graph.
uint32_t matmulnbits_graph_roles(const NodeView& node);

// Whether the packed-weight products run on the provider's own CPU kernels
// (a CPU stream) or on MLX's quantized product (a GPU device).
bool own_cpu_kernels(const TranslationContext& ctx);

// Packed geometry of N x K weights in blocks along K.
struct NBitsGeometry {
  int64_t n = 0, k = 0, block = 0, bits = 0;
  int64_t nblocks() const { return (k + block - 1) / block; }
  int64_t kp() const { return block * nblocks(); }
  int64_t values_per_word() const { return 32 / bits; }
  int64_t blob() const { return block / (8 / bits); }  // bytes per block
  int64_t words_per_row() const { return kp() / values_per_word(); }
};

// Packed weights as uint32 [N, W] (cached under "{B}#qw" for an initializer).
Result<mx::array> matmulnbits_weights(TranslationContext& ctx, const TensorRef& b,
                                      const NBitsGeometry& g);
// Scales [N, nblocks].
Result<mx::array> matmulnbits_scales(TranslationContext& ctx, const NodeDesc& node,
                                     const NBitsGeometry& g);
// Biases -s * 2^(bits-1) (no zero points) or -s * z.
Result<mx::array> matmulnbits_symmetric_biases(TranslationContext& ctx, const NodeDesc& node,
                                               const NBitsGeometry& g, const mx::array& scales);
Result<mx::array> matmulnbits_asymmetric_biases(TranslationContext& ctx, const NodeDesc& node,
                                                const NBitsGeometry& g, const mx::array& scales);
// Zero points of input 3 as float32 [N, nblocks], unpacked on the device.
Result<mx::array> matmulnbits_zp_f32(TranslationContext& ctx, const NodeDesc& node,
                                     const NBitsGeometry& g);
Result<mx::array> matmulnbits_zp8_f32(TranslationContext& ctx, const NodeDesc& node,
                                      const NBitsGeometry& g);

// Bytes [R, C] as uint32 nibbles [R, 2C], the low nibble first.
Result<mx::array> unpack_nibbles(TranslationContext& ctx, const mx::array& bytes);
// Per-block values [R, nblocks] repeated over their blocks: [R, nblocks * block].
Result<mx::array> broadcast_blocks(TranslationContext& ctx, const mx::array& a, int32_t rows,
                                   int32_t nblocks, int32_t block);

// MLX's affine quantized product with transposed weights: x [M, Kp] -> [M, N].
Result<mx::array> quantized_matmul(TranslationContext& ctx, const mx::array& x, const mx::array& w,
                                   const mx::array& scales, const mx::array& biases,
                                   int32_t group_size, int32_t bits);
// The last axis of a 2-D array padded with n zeros of the given type.
Result<mx::array> pad_last_dim(TranslationContext& ctx, const mx::array& x, int32_t n,
                               mx::Dtype dt);
// Whether a bfloat16 product may run in float16 (shape-specialised traces on
// a Metal device only).
bool explicit_fp16_qmm_eligible(bool shape_specialised, size_t a_rank, int64_t m, int64_t block,
                                int64_t bits, mx::Dtype a, mx::Dtype scales, mx::Dtype biases,
                                mx::Dtype w);

}  // namespace korvane_ep::quant
