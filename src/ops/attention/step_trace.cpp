#include "ops/attention/step_trace.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "engine/context.h"

namespace korvane_ep::attention {

void record_kv_present(TranslationContext& ctx, const std::string& present, int64_t start,
                       int64_t count, size_t past_index) {
  if (StepTrace* step = ctx.step_trace()) {
    auto& presents = step->presents;
    bool known = std::any_of(presents.begin(), presents.end(),
                             [&](const auto& p) { return p.first == present; });
    if (!known) presents.emplace_back(present, past_index);
    return;
  }
  auto in = ctx.read_ctx_input(past_index);
  ctx.delta_write(present, DeltaWrite{2, start, count, in.ok() ? in->data : nullptr});
}

Result<mx::array> rope_row_full(TranslationContext& ctx, const std::string& cache_input, int32_t n,
                                int32_t h) {
  const mx::array* row = ctx.lookup(kRopeRowPrefix + cache_input);
  if (row == nullptr)
    return fail(fmt::format("MLX: missing RoPE row placeholder for {}", cache_input));
  return ctx.reshape(*row, {1, 1, n, 2 * h});
}

mx::array rotate_half_matrix(TranslationContext& ctx, int32_t d, int32_t h) {
  std::string key = fmt::format("__rope_rotate_half_{}_{}", d, h);
  if (const mx::array* hit = ctx.cache_get(key)) return *hit;
  std::vector<float> r(static_cast<size_t>(d) * d, 0.0f);
  for (int32_t i = 0; i < h && i + h < d; ++i) {
    r[static_cast<size_t>(i) * d + (i + h)] = 1.0f;
    r[static_cast<size_t>(i + h) * d + i] = -1.0f;
  }
  return ctx.plan().cache_store(std::move(key),
                                mlx::Array::from_data(r.data(), {d, d}, mx::float32).get());
}

}  // namespace korvane_ep::attention
