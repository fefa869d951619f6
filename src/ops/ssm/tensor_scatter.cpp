/*
 * Writes an update into a cache along one non-batch axis and returns the whole cache. The claim
 * decides what it can from static shapes and constants, and the translator checks the real shapes
 * again before it picks one of three forms. Without write indices the update goes to the start of
 * the axis. In linear mode the offset may be runtime data and is range-checked during the run. In
 * circular mode the offset has to be known while the graph is built, because it decides whether
 * and where the update is split in two.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "bindings/element_types.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/ssm/ssm.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::ssm {

namespace {

// The optional write_indices input: int64, one entry per batch of a batch-1
// cache, and when constant a write that stays inside the cache.
std::optional<ClaimDecision> write_indices_decline(const NodeView& node, const std::string& mode,
                                                   const TensorInfo& past, int64_t cache_len,
                                                   int64_t upd_len) {
  // Runs only when the third input is present. It returns nullopt when nothing speaks against the
  // index; in linear mode that includes an index whose value is not known yet.
  auto wi = node.input_info(2);
  if (!wi) return ClaimDecision::decline("missing tensor type/shape info on write_indices");
  if (wi->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    return ClaimDecision::decline(
        fmt::format("write_indices must be int64, got {}", ort_dtype_name(wi->elem_type)));
  }
  if (wi->shape.size() != 1 || wi->shape[0] != past.shape[0]) {
    return ClaimDecision::decline("write_indices must be rank-1 with one entry per batch");
  }
  // The translator applies a single start offset to the whole update, so separate offsets per
  // batch entry cannot be expressed.
  if (past.shape[0] != 1) {
    return ClaimDecision::decline(
        fmt::format("dynamic TensorScatter requires past_cache batch size 1, got shape {}",
                    format_shape(past.shape)));
  }
  // Empty when the input is not a constant. The two modes treat that case in opposite ways.
  auto values = node.read_const_int64(2);
  if (mode == "linear") {
    // A non-constant index passes and is left to the translator's runtime check. A constant one
    // has to be provably in range, so unknown lengths decline it. With a cache of 10 and an update
    // of 3, indices 0 to 7 pass and 8 is declined.
    if (values && (values->size() != 1 || (*values)[0] < 0 || cache_len < 0 || upd_len < 0 ||
                   (*values)[0] > cache_len - upd_len)) {
      return ClaimDecision::decline(
          "linear TensorScatter write index plus update length must fit in the cache");
    }
  } else {
    if (!values) {
      return ClaimDecision::decline(
          "circular TensorScatter requires constant write_indices because MLX cannot split an "
          "update at a dynamic wrap point");
    }
    // Only the start has to lie in the cache, since the tail wraps round: a cache of 10 takes
    // index 8 with an update of 4. A cache length of 0 leaves no valid index.
    if (values->size() != 1 || (*values)[0] < 0 || cache_len < 0 || (*values)[0] >= cache_len) {
      return ClaimDecision::decline(
          fmt::format("circular TensorScatter write index must be in [0, {})", cache_len));
    }
  }
  return std::nullopt;
}

}  // namespace

ClaimDecision tensor_scatter_claim(const NodeView& node) {
  size_t n_in = node.num_inputs();
  if (auto d = io_count_decline(node, 2, 3, 1, 1, "expects 2-3 inputs and 1 output")) return *d;
  std::string mode = node.string_attr("mode", "linear");
  // The translator handles every mode other than "circular" as linear, so an unknown name has to
  // be stopped here. The check applies even when no write_indices are given.
  if (mode != "linear" && mode != "circular") {
    return ClaimDecision::decline(fmt::format("mode must be \"linear\" or \"circular\", got {}",
                                              quoted_text(mode, NulEscape::Zero)));
  }
  auto past = node.input_info(0);
  auto upd = node.input_info(1);
  auto out = node.output_info(0);
  if (!past || !upd || !out) {
    return ClaimDecision::decline(decline_text::kAnInputOrTheOutputInfo);
  }
  if (!is_mlx_float(past->elem_type) || upd->elem_type != past->elem_type ||
      out->elem_type != past->elem_type) {
    return ClaimDecision::decline(
        fmt::format("past/update/output must share one float dtype, got {} / {} -> {}",
                    ort_dtype_name(past->elem_type), ort_dtype_name(upd->elem_type),
                    ort_dtype_name(out->elem_type)));
  }
  auto rank = static_cast<int64_t>(past->shape.size());
  if (rank < 2 || static_cast<int64_t>(upd->shape.size()) != rank || out->shape != past->shape) {
    return ClaimDecision::decline(
        "past_cache/output must have the same rank >=2 and shape; update must have the same rank");
  }
  // The default of -2 names the second-to-last axis, which is 2 for rank 4. In rank 4, -4
  // normalises to 0, the batch dimension, and is declined. The raw value is kept for the message.
  const int64_t given = node.int_attr("axis", -2);
  const auto axis = index_safety::normalize_index(given, rank);
  if (!axis || *axis == 0) {
    return ClaimDecision::decline(fmt::format(
        "axis must name a non-batch dimension in [-{}, {}], got {}", rank, rank - 1, given));
  }
  // The update may be shorter than the cache only along the write axis. A dimension unknown on
  // either side is skipped here and compared by the translator once real shapes exist.
  for (int64_t i = 0; i < rank; ++i) {
    if (i == *axis) continue;
    int64_t u = upd->shape[i];
    int64_t p = past->shape[i];
    if (u >= 0 && p >= 0 && u != p) {
      return ClaimDecision::decline(
          fmt::format("update dimension {} must equal past_cache ({} != {})", i, u, p));
    }
  }
  int64_t cache_len = past->shape[*axis];
  int64_t upd_len = upd->shape[*axis];
  // An unknown update length is negative and so passes. An update as long as the cache is allowed.
  if (cache_len >= 0 && upd_len > cache_len) {
    return ClaimDecision::decline(
        fmt::format("update sequence length {} cannot exceed cache length {}", upd_len, cache_len));
  }
  // A third slot can exist and still be empty, so both the count and the presence are tested.
  if (n_in == 3 && node.input_present(2)) {
    if (auto d = write_indices_decline(node, mode, *past, cache_len, upd_len)) return *d;
  }
  return ClaimDecision::claim();
}

// Emits the write as slice updates on the cache. The shape check comes first because all the
// bounds computed after it rely on the update being no longer than the cache.
Status tensor_scatter_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto past, ctx.input(node, 0));
  KORVANE_ASSIGN(auto upd, ctx.input(node, 1));
  auto rank = static_cast<int32_t>(past.ndim());
  const int64_t given = node.int_attr("axis", -2);
  const auto normal = index_safety::normalize_index(given, rank);
  // Falls back to the raw attribute so that the failure message can still name an axis that did
  // not normalise.
  const int64_t axis = normal.value_or(given);
  std::vector<int32_t> pshape = ctx.shape_of(past);
  std::vector<int32_t> ushape = ctx.shape_of(upd);
  // Every write below stays inside the cache only when the update fits it.
  bool fits = rank >= 2 && normal && axis >= 1 && static_cast<int32_t>(upd.ndim()) == rank;
  // Testing fits before each step keeps the loop from indexing the shape vectors when the ranks
  // differ, and it stops at the first mismatch.
  for (int32_t i = 0; fits && i < rank; ++i) {
    fits = i == axis ? ushape[i] <= pshape[i] : ushape[i] == pshape[i];
  }
  if (!fits) {
    return fail(fmt::format("MLX: TensorScatter update {} does not fit cache {} along axis {}",
                            format_shape(std::vector<int64_t>(ushape.begin(), ushape.end())),
                            format_shape(std::vector<int64_t>(pshape.begin(), pshape.end())),
                            axis));
  }
  auto ax = static_cast<int32_t>(axis);
  int32_t cache_len = pshape[ax];
  int32_t upd_len = ushape[ax];
  std::string mode = str_attr(node, "mode", "linear");
  std::vector<int32_t> zeros(rank, 0);

  mx::array result = past;
  // The update covers [0, upd_len) on the write axis and the full extent of the others. The mode
  // plays no part in this branch.
  if (!node.has_input(2)) {
    std::vector<int32_t> stop = pshape;
    stop[ax] = upd_len;
    KORVANE_ASSIGN(result, ctx.slice_update(past, upd, zeros, stop));
  } else if (mode != "circular") {
    KORVANE_ASSIGN(auto idx, ctx.input(node, 2));
    if (pshape[0] != 1 || idx.size() != 1) {
      return fail("MLX: TensorScatter write_indices needs batch size 1 and one entry");
    }
    // The offset is data: out of range fails the run, and the clamp keeps the
    // update inside the cache meanwhile.
    KORVANE_TRY(index_safety::require_in_range(ctx, idx, 0, cache_len - upd_len, "write_indices"));
    KORVANE_ASSIGN(auto start, index_safety::clamp_window_start(ctx, idx, cache_len, upd_len));
    // The start needs exactly one entry, matching the single axis passed to the dynamic update.
    KORVANE_ASSIGN(start, ctx.reshape(start, {1}));
    KORVANE_ASSIGN(result, ctx.slice_update_dynamic(past, upd, start, {ax}));
  } else {
    // Reads the index as host integers, because the slice bounds below are plain numbers fixed
    // when the operations are emitted.
    KORVANE_ASSIGN(auto values, ctx.read_ints_eval(node.inputs[2]));
    if (values.empty()) return fail("TensorScatter: write_indices cannot be empty");
    // Normalising alone would accept -1 as the last position, so negative values are refused
    // separately.
    auto n = index_safety::normalize_index(values[0], cache_len);
    if (!n || values[0] < 0) {
      return fail(fmt::format("MLX: TensorScatter circular write index {} outside [0, {})",
                              values[0], cache_len));
    }
    auto start_at = static_cast<int32_t>(*n);
    int32_t room = cache_len - start_at;
    // With a cache of 10, an update of 4 and index 8, room is 2 and first is 2. Update entries
    // [0,2) go to cache positions [8,10), and entries [2,4) wrap to [0,2).
    int32_t first = std::min(upd_len, room);
    mx::array u1 = upd;
    if (upd_len > room) {
      std::vector<int32_t> stop = ushape;
      stop[ax] = first;
      KORVANE_ASSIGN(u1, ctx.slice(upd, zeros, stop));
    }
    std::vector<int32_t> start = zeros;
    start[ax] = start_at;
    std::vector<int32_t> stop = pshape;
    stop[ax] = start_at + first;
    KORVANE_ASSIGN(result, ctx.slice_update(past, u1, start, stop));
    if (upd_len > room) {
      std::vector<int32_t> from = zeros;
      from[ax] = first;
      KORVANE_ASSIGN(auto u2, ctx.slice(upd, from, ushape));
      std::vector<int32_t> wrap_stop = pshape;
      wrap_stop[ax] = upd_len - first;
      // Builds on result rather than past, otherwise the first piece would be lost. The pieces
      // cannot overlap: the update is no longer than the cache, so the wrapped part ends at or
      // before start_at.
      KORVANE_ASSIGN(result, ctx.slice_update(result, u2, zeros, wrap_stop));
    }
  }
  KORVANE_ASSIGN(result, ctx.contiguous(result));
  return ctx.bind_output(node, 0, result);
}

}  // namespace korvane_ep::ssm
