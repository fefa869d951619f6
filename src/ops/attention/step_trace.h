// The attention lowerings' side of a compiled language-model trace: the
// names the compiled paths bind, the present outputs they copy back and the
// rotary rows they feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/mlx.h"
#include "lib/result.h"

namespace korvane_ep {
class TranslationContext;
}  // namespace korvane_ep

namespace korvane_ep::attention {

// The int32 [1] valid past length of shared key/value buffers.
inline constexpr const char* kValidPastPlaceholder = "__gqa_valid_past";
// Followed by a cos or sin cache input's name: that cache's rows for this call.
inline constexpr const char* kRopeRowPrefix = "__rope_row__";

// Declares that a present key/value output extends a past input by `count`
// rows from `start` along axis 2: inside a language-model trace the pair
// (output, past input) is recorded once per output for the compiled path;
// otherwise the copy-out writes only the new rows when ONNX Runtime hands the
// past buffer back as the output.
void record_kv_present(TranslationContext& ctx, const std::string& present, int64_t start,
                       int64_t count, size_t past_index);

// The rotary rows bound for a cos or sin cache, reshaped to [1, 1, n, 2h];
// fails with "MLX: missing RoPE row placeholder for {cache}" when none is bound.
Result<mx::array> rope_row_full(TranslationContext& ctx, const std::string& cache_input, int32_t n,
                                int32_t h);

// Rows [offset, offset + seq) of a cos or sin cache, columns [0, half), each
// row repeated twice along the last axis: [seq, 2 * half]. None (the call is
// declined) when the cache has no such rows or the offset is negative.
Result<std::optional<mx::array>> rope_rows(const mx::array& cache, int64_t offset, int32_t seq,
                                           const mx::Stream& stream);

// The float32 d x d rotate-half matrix (R[i][i + h] = 1, R[i + h][i] = -1),
// kept in the plan's constant cache.
mx::array rotate_half_matrix(TranslationContext& ctx, int32_t d, int32_t h);

}  // namespace korvane_ep::attention
