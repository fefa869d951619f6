// DFT, STFT, the window functions and MelWeightMatrix.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::signal {

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

// ---- Constant scalar inputs
// ------------------------------------------------------------

// Input i is a constant initializer of shape [] or [1] holding INT32 or INT64.
bool const_scalar_int(const NodeView& node, size_t i);
// The same for FLOAT.
bool const_scalar_float(const NodeView& node, size_t i);
// The first element of a constant integer input, widened to 64 bits.
Result<int64_t> read_scalar_int(TranslationContext& ctx, const TensorRef& t);
// The first element of a constant FLOAT input.
Result<double> read_scalar_float(TranslationContext& ctx, const TensorRef& t);

// read_scalar_int / read_scalar_float of input slot i ("MLX: {op} has no
// input {i}" when the slot is absent).
Result<int64_t> input_scalar_int(TranslationContext& ctx, const NodeDesc& node, size_t i);
Result<double> input_scalar_float(TranslationContext& ctx, const NodeDesc& node, size_t i);

// ---- Shared steps of the generators
// ------------------------------------------------------

// Output 0 known and fp32/fp16/bf16, "output_datatype" (default 1) one of
// those codes; else the decline.
std::optional<ClaimDecision> float_output_decline(const NodeView& node);
// Binds a to output 0, cast to the output's declared element type.
Status bind_as_declared(TranslationContext& ctx, const NodeDesc& node, const mx::array& a);

// ---- Real and imaginary parts
// ----------------------------------------------------------

// Index k of a's last axis, that axis removed.
Result<mx::array> take_last_index(TranslationContext& ctx, const mx::array& a, int32_t k);
// Real and imaginary parts of c stacked on a new axis.
Result<mx::array> stack_real_imag(TranslationContext& ctx, const mx::array& c, int32_t axis);

// ---- Window functions
// ------------------------------------------------------------------

ClaimDecision window_claim(const NodeView& node);
// a0 - a1 cos(2 pi n / D) + a2 cos(4 pi n / D), n = 0 .. N - 1.
Status cosine_window(TranslationContext& ctx, const NodeDesc& node, double a0, double a1,
                     double a2);
Status hann_op(TranslationContext& ctx, const NodeDesc& node);
Status hamming_op(TranslationContext& ctx, const NodeDesc& node);
Status blackman_op(TranslationContext& ctx, const NodeDesc& node);

// ---- DFT and STFT
// ----------------------------------------------------------------------

ClaimDecision dft_claim(const NodeView& node);
Status dft_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision stft_claim(const NodeView& node);
Status stft_op(TranslationContext& ctx, const NodeDesc& node);

// ---- MelWeightMatrix
// -------------------------------------------------------------------

ClaimDecision mel_weight_matrix_claim(const NodeView& node);
Status mel_weight_matrix_op(TranslationContext& ctx, const NodeDesc& node);
// The [dft_length / 2 + 1, num_mel_bins] row-major matrix of triangular mel
// filters; the caller has checked both sizes are non-negative.
std::vector<float> mel_weights(int32_t num_mel_bins, int32_t dft_length, int32_t sample_rate,
                               double lower_edge_hertz, double upper_edge_hertz);

}  // namespace korvane_ep::signal
