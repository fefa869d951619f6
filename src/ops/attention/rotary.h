// Rotary position embeddings on [B, H, S, D]: the fused MLX kernels, the
// composed rotation from explicit cos/sin rows, the rotate-half matrix form
// and the gather of cache rows by position.
//
// half is half the rotary dimension; elements [2*half, D) pass through. In
// the half-split layout the pair of element i is (x[i], x[i + half]), in the
// interleaved layout (x[2i], x[2i + 1]).
#pragma once

#include <cstdint>
#include <optional>

#include "bindings/mlx.h"
#include "lib/result.h"

namespace korvane_ep {
class TranslationContext;
struct TensorRef;
}  // namespace korvane_ep

namespace korvane_ep::attention {

// Composed rotation; cos/sin rows [Bc, 1, S, half] or [S, half]. Inside an
// LLM trace a full-width half-split rotation takes the matrix form.
Result<mx::array> rope_apply(TranslationContext& ctx, const mx::array& x, const mx::array& cos,
                             const mx::array& sin, int32_t half, bool interleaved);
// The composed rotation without the LLM-trace shortcut.
Result<mx::array> gqa_rope(TranslationContext& ctx, const mx::array& x, const mx::array& cos,
                           const mx::array& sin, int32_t half, bool interleaved);
// x*cos + (x @ R)*sin with full-width rows; rotates the whole head (on the
// CPU, float32 rows shared by x's leading axes take the provider's kernel).
Result<mx::array> gqa_rope_matmul(TranslationContext& ctx, const mx::array& x,
                                  const mx::array& cos_full, const mx::array& sin_full, int32_t d,
                                  int32_t half);

Result<mx::array> fast_rope_static(TranslationContext& ctx, const mx::array& x, int32_t dims,
                                   bool interleaved, int32_t offset, const mx::array& freqs);
Result<mx::array> fast_rope_dynamic(TranslationContext& ctx, const mx::array& x, int32_t dims,
                                    bool interleaved, const mx::array& offset,
                                    const mx::array& freqs);
// float32 [half]: 1 / atan2(sin[1], cos[1]), the fused kernels' frequencies.
Result<mx::array> rope_freqs_from_cache(TranslationContext& ctx, const mx::array& cos,
                                        const mx::array& sin, int32_t half);

// Rows [Bp, 1, S, half]: without positions the input already holds [Bp, S,
// half]; [B, S] positions gather per batch entry; a start offset gathers
// offset .. offset + S - 1. Positions are clamped into the cache.
Result<mx::array> gather_cache(TranslationContext& ctx, const mx::array& cache,
                               const std::optional<mx::array>& positions, int32_t s);

// Whether the fused kernels reproduce these caches: both float32
// initializers of at least two rows whose row p holds cos(p*theta) and
// sin(p*theta) for the angles of row 1 (no attention factor or other scaling
// baked in). Decided on the host once per plan.
bool caches_fit_fused_rope(TranslationContext& ctx, const TensorRef& cos, const TensorRef& sin);

// rope_freqs_from_cache of caches that passed caches_fit_fused_rope, computed
// once per plan (in an eager run) and kept in the plan's constant cache.
Result<mx::array> fused_rope_freqs(TranslationContext& ctx, const TensorRef& cos_ref,
                                   const TensorRef& sin_ref, const mx::array& cos,
                                   const mx::array& sin, int32_t half);

}  // namespace korvane_ep::attention
