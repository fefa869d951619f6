/*
 * Rotates pairs of head elements by position-dependent angles, either with explicit cos/sin rows
 * or by giving frequencies to MLX's fused kernel. On the composed route a caller gathers rows with
 * gather_cache and passes them to rope_apply, which picks the pairwise rotation or the matrix
 * form. The fused route needs caches_fit_fused_rope to accept the tables first, because
 * fused_rope_freqs reads nothing but row 1. The verdict and the eagerly computed frequencies are
 * kept in the context's cache under keys built from both initializers.
 */
#include "ops/attention/rotary.h"

#include <cmath>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/attention/sdpa.h"
#include "ops/attention/step_trace.h"
#include "ops/kernels/rope.h"

namespace korvane_ep::attention {

namespace {

constexpr const char* kRopeKernel = "mlx_fast_rope";
// Largest difference between a cache entry and the value the fused kernel
// computes for it that still counts as the same rotation.
constexpr double kFusedTolerance = 1e-3;

// r1 = a*cos - b*sin, r2 = a*sin + b*cos.
Result<std::pair<mx::array, mx::array>> rotate_pair(TranslationContext& ctx, const mx::array& a,
                                                    const mx::array& b, const mx::array& cos,
                                                    const mx::array& sin) {
  KORVANE_ASSIGN(auto ac, ctx.mul(a, cos));
  KORVANE_ASSIGN(auto bs, ctx.mul(b, sin));
  KORVANE_ASSIGN(auto as, ctx.mul(a, sin));
  KORVANE_ASSIGN(auto bc, ctx.mul(b, cos));
  KORVANE_ASSIGN(auto r1, ctx.sub(ac, bs));
  KORVANE_ASSIGN(auto r2, ctx.add(as, bc));
  return std::make_pair(r1, r2);
}

Result<mx::array> rope_composed(TranslationContext& ctx, const mx::array& x, const mx::array& cos,
                                const mx::array& sin, int32_t half, bool interleaved) {
  auto d = ctx.shape_of(x);
  if (d.size() != 4) return fail("mlx op failed");
  int32_t rotary = 2 * half;
  mx::array rotated = x;
  if (!interleaved) {
    // With D = 64 and half = 32, x1 is columns 0-31 and x2 is columns 32-63. The rows are used as
    // given, so they must broadcast against [B, H, S, half].
    KORVANE_ASSIGN(auto x1, ctx.slice(x, {0, 0, 0, 0}, {d[0], d[1], d[2], half}));
    KORVANE_ASSIGN(auto x2, ctx.slice(x, {0, 0, 0, half}, {d[0], d[1], d[2], rotary}));
    KORVANE_ASSIGN(auto r, rotate_pair(ctx, x1, x2, cos, sin));
    KORVANE_ASSIGN(rotated, ctx.concat2(r.first, r.second, 3));
  } else {
    KORVANE_ASSIGN(auto xr, ctx.slice(x, {0, 0, 0, 0}, {d[0], d[1], d[2], rotary}));
    // Each neighbouring pair becomes a row of two. The slices keep a last axis of 1, so the
    // cos/sin rows need a fifth axis too.
    KORVANE_ASSIGN(auto pairs, ctx.reshape(xr, {d[0], d[1], d[2], half, 2}));
    KORVANE_ASSIGN(auto even, ctx.slice(pairs, {0, 0, 0, 0, 0}, {d[0], d[1], d[2], half, 1}));
    KORVANE_ASSIGN(auto odd, ctx.slice(pairs, {0, 0, 0, 0, 1}, {d[0], d[1], d[2], half, 2}));
    // Rows of any leading size (1, B, or plain [S, half]) as [Bc, 1, S, half, 1].
    int64_t per_row = static_cast<int64_t>(d[2]) * half;
    // With S = 4 and half = 8 one set of rows holds 32 values, so 64 values mean bc = 2. An empty
    // sequence takes 1 instead of dividing by zero.
    auto bc = static_cast<int32_t>(per_row > 0 ? static_cast<int64_t>(cos.size()) / per_row : 1);
    KORVANE_ASSIGN(auto c5, ctx.reshape(cos, {bc, 1, d[2], half, 1}));
    KORVANE_ASSIGN(auto s5, ctx.reshape(sin, {bc, 1, d[2], half, 1}));
    KORVANE_ASSIGN(auto r, rotate_pair(ctx, even, odd, c5, s5));
    // Joining on the size-2 axis puts r1 beside r2, so the reshape restores the order 2i, 2i + 1.
    KORVANE_ASSIGN(auto joined, ctx.concat2(r.first, r.second, 4));
    KORVANE_ASSIGN(rotated, ctx.reshape(joined, {d[0], d[1], d[2], rotary}));
  }
  if (rotary == d[3]) return rotated;
  KORVANE_ASSIGN(auto tail, ctx.slice(x, {0, 0, 0, rotary}, {d[0], d[1], d[2], d[3]}));
  return ctx.concat2(rotated, tail, 3);
}

}  // namespace

Result<mx::array> rope_apply(TranslationContext& ctx, const mx::array& x, const mx::array& cos,
                             const mx::array& sin, int32_t half, bool interleaved) {
  // The matrix form has no pass-through columns and pairs column i with i + half, hence the demand
  // for full width and the half-split layout. The rank test must precede x.shape(3).
  if (ctx.step_trace() != nullptr && !interleaved && x.ndim() == 4 && 2 * half == x.shape(3)) {
    // Columns i and i + half turn by the same angle, so a row [c0, c1] becomes [c0, c1, c0, c1].
    KORVANE_ASSIGN(auto cf, ctx.concat2(cos, cos, -1));
    KORVANE_ASSIGN(auto sf, ctx.concat2(sin, sin, -1));
    return gqa_rope_matmul(ctx, x, cf, sf, x.shape(3), half);
  }
  return rope_composed(ctx, x, cos, sin, half, interleaved);
}

Result<mx::array> gqa_rope(TranslationContext& ctx, const mx::array& x, const mx::array& cos,
                           const mx::array& sin, int32_t half, bool interleaved) {
  return rope_composed(ctx, x, cos, sin, half, interleaved);
}

Result<mx::array> gqa_rope_matmul(TranslationContext& ctx, const mx::array& x,
                                  const mx::array& cos_full, const mx::array& sin_full, int32_t d,
                                  int32_t half) {
  if (2 * half == d && x.ndim() >= 2 && x.shape(-1) == d &&
      kernels::rope_serves(x, cos_full, sin_full, ctx.stream())) {
    return ctx.emit(
        [&](const mx::Stream& s) { return kernels::rope_rotate_half(x, cos_full, sin_full, s); });
  }
  mx::Dtype t = x.dtype();
  // R and the rows take x's dtype; otherwise MLX would promote a float16 x to float32 and the
  // result would change type.
  KORVANE_ASSIGN(auto r, ctx.astype(rotate_half_matrix(ctx, d, half), t));
  KORVANE_ASSIGN(auto c, ctx.astype(cos_full, t));
  KORVANE_ASSIGN(auto s, ctx.astype(sin_full, t));
  KORVANE_ASSIGN(auto xc, ctx.mul(x, c));
  KORVANE_ASSIGN(auto xr, ctx.matmul(x, r));
  KORVANE_ASSIGN(auto xrs, ctx.mul(xr, s));
  return ctx.add(xc, xrs);
}

Result<mx::array> fast_rope_static(TranslationContext& ctx, const mx::array& x, int32_t dims,
                                   bool interleaved, int32_t offset, const mx::array& freqs) {
  ctx.mark_fast(kRopeKernel);
  return ctx.emit([&](const mx::Stream& s) {
    // MLX accepts either a base or freqs, so the base is nullopt. Sequence index p is rotated as
    // position offset + p.
    return mx::fast::rope(x, dims, interleaved, std::nullopt, 1.0f, offset, freqs, s);
  });
}

Result<mx::array> fast_rope_dynamic(TranslationContext& ctx, const mx::array& x, int32_t dims,
                                    bool interleaved, const mx::array& offset,
                                    const mx::array& freqs) {
  ctx.mark_fast(kRopeKernel);
  return ctx.emit([&](const mx::Stream& s) {
    return mx::fast::rope(x, dims, interleaved, std::nullopt, 1.0f, offset, freqs, s);
  });
}

Result<mx::array> rope_freqs_from_cache(TranslationContext& ctx, const mx::array& cos,
                                        const mx::array& sin, int32_t half) {
  // Row 1 belongs to position 1, so its angles are the angles per step. The caches must have rank
  // 2 and at least two rows.
  KORVANE_ASSIGN(auto c1, ctx.slice(cos, {1, 0}, {2, half}));
  KORVANE_ASSIGN(auto s1, ctx.slice(sin, {1, 0}, {2, half}));
  KORVANE_ASSIGN(auto c, ctx.astype(c1, mx::float32));
  KORVANE_ASSIGN(auto s, ctx.astype(s1, mx::float32));
  KORVANE_ASSIGN(auto theta, ctx.emit([&](const mx::Stream& st) { return mx::arctan2(s, c, st); }));
  // The kernel divides positions by freqs, so an angle of 0.01 is stored as 100.
  KORVANE_ASSIGN(auto freqs,
                 ctx.emit([&](const mx::Stream& st) { return mx::reciprocal(theta, st); }));
  return ctx.reshape(freqs, {half});
}

Result<mx::array> gather_cache(TranslationContext& ctx, const mx::array& cache,
                               const std::optional<mx::array>& positions, int32_t s) {
  if (!positions) {
    if (cache.ndim() != 3) return fail("mlx op failed");
    return ctx.reshape(cache, {cache.shape(0), 1, cache.shape(1), cache.shape(2)});
  }
  if (cache.ndim() != 2) return fail("mlx op failed");
  int32_t half = cache.shape(1);
  KORVANE_TRY(index_safety::require_readable_extent(cache.shape(0), "rotary cache"));
  // 64-bit until the clamp narrows it: a wide position never wraps into range.
  KORVANE_ASSIGN(auto pos, ctx.astype(*positions, mx::int64));
  int32_t bp = 1;
  // 2-D positions name a row per batch entry. Otherwise the start value is added to 0 .. s-1:
  // offset 5 with s = 3 reads rows 5, 6 and 7, and bp = 1 lets them broadcast over the batch.
  if (positions->ndim() == 2) {
    bp = positions->shape(0);
  } else {
    KORVANE_ASSIGN(auto steps, ctx.arange(0, s, 1, mx::int64));
    KORVANE_ASSIGN(pos, ctx.add(pos, steps));
  }
  KORVANE_ASSIGN(auto idx, index_safety::clamp_for_read(ctx, pos, cache.shape(0)));
  KORVANE_ASSIGN(auto rows,
                 ctx.emit([&](const mx::Stream& st) { return mx::take(cache, idx, 0, st); }));
  return ctx.reshape(rows, {bp, 1, s, half});
}

namespace {

bool pure_rotation(const InitData& cos, const InitData& sin) {
  // Angles come from row 1, so one row is not enough. The element count must match the dims before
  // the loops index the raw buffers.
  if (cos.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      sin.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || cos.dims.size() != 2 ||
      cos.dims != sin.dims || cos.dims[0] < 2 || cos.dims[1] < 1 || cos.data == nullptr ||
      sin.data == nullptr || cos.element_count != sin.element_count ||
      cos.element_count != static_cast<uint64_t>(cos.dims[0] * cos.dims[1])) {
    return false;
  }
  int64_t rows = cos.dims[0], half = cos.dims[1];
  const auto* c = static_cast<const float*>(cos.data);
  const auto* s = static_cast<const float*>(sin.data);
  std::vector<double> theta(half);
  for (int64_t i = 0; i < half; ++i) {
    // The kernels take their angles from row 1, reduced into (-pi, pi].
    theta[i] = static_cast<double>(std::atan2(s[half + i], c[half + i]));
  }
  // Reduced angles suffice because p is whole: 4.0 and 4.0 - 2*pi differ by p full turns. Rounding
  // in theta is multiplied by p, so an error of 1e-7 shifts the angle by 1e-3 at p = 10000.
  for (int64_t p = 0; p < rows; ++p) {
    for (int64_t i = 0; i < half; ++i) {
      double a = static_cast<double>(p) * theta[i];
      // The negated <= also rejects NaN. A table scaled by 1.2 fails at row 0, where cos is 1.2
      // instead of 1.
      if (!(std::fabs(c[p * half + i] - std::cos(a)) <= kFusedTolerance) ||
          !(std::fabs(s[p * half + i] - std::sin(a)) <= kFusedTolerance)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

std::string cache_pair_key(const char* what, const TensorRef& cos, const TensorRef& sin) {
  return std::string(what) + initializer_cache_key(cos.name, *cos.init) + '\x1f' +
         initializer_cache_key(sin.name, *sin.init);
}

}  // namespace

bool caches_fit_fused_rope(TranslationContext& ctx, const TensorRef& cos, const TensorRef& sin) {
  // Graph inputs can change from run to run; only plan constants are checked.
  if (cos.kind != TensorKind::Initializer || sin.kind != TensorKind::Initializer || !cos.init ||
      !sin.init) {
    return false;
  }
  // pure_rotation may visit every entry of both tables, so a negative verdict is stored as well as
  // a positive one.
  std::string key = cache_pair_key("__rope_fused_fit__", cos, sin);
  if (const mx::array* verdict = ctx.cache_get(key)) return verdict->data<bool>()[0];
  bool fits = pure_rotation(*cos.init, *sin.init);
  auto verdict = ctx.from_host(&fits, {}, mx::bool_);
  if (verdict.ok()) ctx.cache_put(key, *verdict);  // else decided again next time
  return fits;
}

Result<mx::array> fused_rope_freqs(TranslationContext& ctx, const TensorRef& cos_ref,
                                   const TensorRef& sin_ref, const mx::array& cos,
                                   const mx::array& sin, int32_t half) {
  // MLX cannot evaluate arrays inside a compiled trace, so there the frequencies stay part of the
  // graph and are not cached. Without both initializers no key can be built.
  if (ctx.in_compiled_trace() || !cos_ref.init || !sin_ref.init) {
    return rope_freqs_from_cache(ctx, cos, sin, half);
  }
  std::string key = cache_pair_key("__rope_freqs__", cos_ref, sin_ref);
  if (const mx::array* f = ctx.cache_get(key)) return *f;
  KORVANE_ASSIGN(auto f, rope_freqs_from_cache(ctx, cos, sin, half));
  KORVANE_ASSIGN(auto ready, ctx.contiguous_eval(f));
  return ctx.cache_put(key, ready);
}

}  // namespace korvane_ep::attention
