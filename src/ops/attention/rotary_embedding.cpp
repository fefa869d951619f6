// RotaryEmbedding (ONNX and com.microsoft) and com.microsoft MRotaryEmbedding.

#include <fmt/format.h>

#include <vector>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/attention/attention.h"
#include "ops/attention/rotary.h"
#include "ops/attention/sdpa.h"
#include "registry/claim_io.h"
#include "registry/domains.h"

namespace korvane_ep::attention {

namespace {

using domains::kMicrosoft;

// Input positions of the two RotaryEmbedding definitions.
struct RopeSlots {
  // Apart from min_inputs these are indices into the node's inputs. rope_slots fills them by
  // position in a braced list, so reordering the fields would silently swap inputs.
  size_t x = 0, positions, cos, sin, min_inputs;
};

RopeSlots rope_slots(bool contrib) {
  // The contrib form has position_ids at index 1, ahead of the caches, so it needs all 4 inputs.
  // The ONNX form puts them last at index 3, where they may be absent, so 3 inputs are enough.
  if (contrib) return {0, 1, 2, 3, 4};
  return {0, 3, 1, 2, 3};
}

bool int_positions(int32_t t) {
  return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

// x [B, S, heads*head] as [B, heads, S, head].
Result<mx::array> to_heads(TranslationContext& ctx, const mx::array& x, int32_t head) {
  // The test for head < 1 must come first, since the remainder would otherwise divide by zero.
  // rotary_embedding_op passes 0 on purpose when num_heads exceeds the hidden size, and the call
  // fails here.
  if (head < 1 || x.shape(2) % head != 0) {
    return fail("MLX: RotaryEmbedding: hidden size must divide evenly by the head size");
  }
  return split_heads(ctx, x, x.shape(0), x.shape(1), x.shape(2) / head, head);
}

std::string dims(const mx::Shape& shape) {
  return format_shape(std::vector<int64_t>(shape.begin(), shape.end()));
}

// The caches and position ids must agree with xh [B, heads, S, head]: a
// mismatch would otherwise broadcast to another batch or drop positions.
Status check_rope_inputs(const mx::array& xh, const mx::array& cos, const mx::array& sin,
                         const std::optional<mx::array>& pos) {
  int32_t b = xh.shape(0), s = xh.shape(2), head = xh.shape(3);
  if (cos.shape() != sin.shape()) {
    return fail(
        fmt::format("RotaryEmbedding: cos and sin caches must have one shape, got {} and {}",
                    dims(cos.shape()), dims(sin.shape())));
  }
  // Widened before the comparison so that doubling cannot overflow. A cache width of 32 rotates 64
  // elements: a head of 48 is refused, while a head of 128 is accepted and its last 64 elements
  // pass through.
  int64_t rotary = 2 * static_cast<int64_t>(cos.shape(-1));
  if (rotary > head) {
    return fail(
        fmt::format("RotaryEmbedding: rotary dimension {} (2 x cos-cache width) exceeds "
                    "the head size {}",
                    rotary, head));
  }
  // Without positions nothing is gathered, so the cache has to hold one row for each batch entry
  // and step. A batch size of 1 in the cache is refused when B is larger, although it would
  // broadcast.
  if (!pos) {
    if (cos.ndim() != 3 || cos.shape(0) != b || cos.shape(1) != s) {
      return fail(fmt::format(
          "MLX: RotaryEmbedding: without position_ids the caches must be [B,S,half] with B={} and "
          "S={} of the input, got {}",
          b, s, dims(cos.shape())));
    }
    return success();
  }
  // Rank 2 must match [B, S] exactly. Rank 1 must hold a single start offset, which then applies
  // to the whole batch.
  bool fits = pos->ndim() == 2 ? pos->shape(0) == b && pos->shape(1) == s
                               : pos->ndim() == 1 && pos->shape(0) == 1;
  if (!fits) {
    return fail(fmt::format(
        "MLX: RotaryEmbedding: position_ids must be [B,S] = [{}, {}] of the input or [1], got {}",
        b, s, dims(pos->shape())));
  }
  return success();
}

}  // namespace

// ---- RotaryEmbedding ----------------------------------------------------------------------

ClaimDecision rotary_embedding_claim(const NodeView& node) {
  // Settles from types and static shapes whether the node can be taken. Value-dependent checks,
  // such as the range of the positions, wait for rotary_embedding_op, as does the comparison of
  // the cos and sin shapes in check_rope_inputs.
  if (node.num_outputs() < 1) return decline(kAtLeastOneOutputShort);
  bool contrib = node.domain() == kMicrosoft;
  RopeSlots at = rope_slots(contrib);
  size_t n_in = node.num_inputs();
  if (n_in < at.min_inputs) {
    return decline(fmt::format("expects at least {} inputs, got {}", at.min_inputs, n_in));
  }
  auto x = node.input_info(at.x);
  if (!x) return decline(decline_text::kInputLacksInfo);
  auto cos = node.input_info(at.cos);
  if (!cos) return decline("cos cache lacks tensor type/shape info");
  if (!node.input_present(at.sin)) return decline("sin cache input is required");
  auto sin = node.input_info(at.sin);
  if (!sin) return decline("sin cache lacks tensor type/shape info");
  auto y = node.output_info(0);
  if (!y) return decline(decline_text::kOutputLacksInfo);
  if (!is_mlx_float(x->elem_type) || cos->elem_type != x->elem_type ||
      sin->elem_type != x->elem_type || y->elem_type != x->elem_type) {
    return decline(fmt::format(
        "input, cos cache, sin cache, and output must share one MLX float dtype, got {}, {}, {}, {}",
        ort_dtype_name(x->elem_type), ort_dtype_name(cos->elem_type),
        ort_dtype_name(sin->elem_type), ort_dtype_name(y->elem_type)));
  }
  const auto& xs = x->shape;
  int64_t heads = node.int_attr("num_heads", 0);
  // Rank 3 hides the head size, so without num_heads it is taken from the cache as twice its
  // width. A hidden size of 512 with a cache width of 32 gives heads of 64, hence 8 of them. A
  // nonzero rotary_embedding_dim rules this out, because the cache may then cover just part of a
  // head.
  if (xs.size() == 3 && heads < 1) {
    int64_t rdim = node.int_attr("rotary_embedding_dim", 0);
    if (rdim != 0) {
      return decline(fmt::format(
          "rank-3 RotaryEmbedding with num_heads=0 needs rotary_embedding_dim=0 (full-head "
          "rotary) to infer the head size; got rotary_embedding_dim={}",
          rdim));
    }
    // A cache without dimensions yields 0, which the next test declines before it reaches the
    // remainder.
    int64_t head = cos->shape.empty() ? 0 : 2 * cos->shape.back();
    if (head <= 0 || xs[2] <= 0 || xs[2] % head != 0) {
      return decline(fmt::format(
          "rank-3 input hidden dimension {} must divide evenly by the inferred head size {} (2 × "
          "cos-cache last dim); num_heads=0",
          xs[2], head));
    }
  } else if (xs.size() == 3) {
    if (xs[2] <= 0 || xs[2] % heads != 0) {
      return decline(fmt::format(
          "rank-3 input hidden dimension {} must divide evenly by positive num_heads {}", xs[2],
          heads));
    }
  } else if (xs.size() != 4) {
    return decline(fmt::format("input must have rank 3 or 4, got rank {}", xs.size()));
  }
  // The index is compared with the input count first because the ONNX form may end after the
  // caches. An input slot can also exist and still be left empty, hence the second test.
  bool has_pos = at.positions < n_in && node.input_present(at.positions);
  if (!has_pos) {
    if (contrib) return decline("com.microsoft RotaryEmbedding requires position_ids");
    // Rank 3 is needed here because the cache serves directly as [B, S, half] rows. With positions
    // it must be a rank-2 table instead, since rows are then looked up along axis 0.
    if (cos->shape.size() != 3) {
      return decline(fmt::format("absent-position cos cache must have rank 3, got shape {}",
                                 format_shape(cos->shape)));
    }
    return ClaimDecision::claim();
  }
  auto pos = node.input_info(at.positions);
  if (!pos) return decline("position_ids lacks tensor type/shape info");
  if (!int_positions(pos->elem_type)) {
    return decline(fmt::format("position_ids must have int32 or int64 dtype, got {}",
                               ort_dtype_name(pos->elem_type)));
  }
  // The offset form is recognised by the exact static shape [1], and only in the contrib domain. A
  // rank-2 shape such as [1, 1] counts as ordinary [B, S] positions.
  bool offset_form = contrib && pos->shape == std::vector<int64_t>{1};
  if (pos->shape.size() != 2 && !offset_form) {
    return decline(
        fmt::format("position_ids must be [B,S] or, for com.microsoft, [1], got shape {}",
                    format_shape(pos->shape)));
  }
  if (cos->shape.size() != 2) {
    return decline(fmt::format("gather/offset cos cache must have rank 2, got shape {}",
                               format_shape(cos->shape)));
  }
  return ClaimDecision::claim();
}

// Brings the input to [B, heads, S, head], validates caches and positions, rotates by the fused or
// the composed route, and restores rank 3 if needed. Validation has to precede both routes,
// because they index and broadcast without comparing batch sizes themselves.
Status rotary_embedding_op(TranslationContext& ctx, const NodeDesc& node) {
  RopeSlots at = rope_slots(node.domain == kMicrosoft);
  bool interleaved = attr_int(node, "interleaved", 0) != 0;
  KORVANE_ASSIGN(auto x, ctx.input(node, at.x));
  KORVANE_ASSIGN(auto cos, ctx.input(node, at.cos));
  KORVANE_ASSIGN(auto sin, ctx.input(node, at.sin));
  if ((x.ndim() != 3 && x.ndim() != 4) || cos.ndim() < 2) {
    return fail("MLX: RotaryEmbedding: input must have rank 3 or 4");
  }
  bool rank3 = x.ndim() == 3;
  mx::array xh = x;
  if (rank3) {
    int64_t heads = attr_int(node, "num_heads", 0);
    // The comparison is made in 64 bits before the cast, so a huge num_heads cannot wrap into a
    // plausible int32. With a hidden size of 512, 8 heads give 64, no num_heads gives twice the
    // cache width, and 600 heads give 0, which to_heads rejects.
    int32_t head = heads < 1            ? 2 * cos.shape(-1)
                   : heads > x.shape(2) ? 0
                                        : x.shape(2) / static_cast<int32_t>(heads);
    KORVANE_ASSIGN(xh, to_heads(ctx, x, head));
  }
  int32_t s = xh.shape(2);
  std::optional<mx::array> pos;
  if (node.has_input(at.positions)) {
    KORVANE_ASSIGN(auto p, ctx.input(node, at.positions));
    pos = p;
  }
  KORVANE_TRY(check_rope_inputs(xh, cos, sin, pos));
  if (pos) {
    // Every position addresses a cache row; the offset form covers s rows.
    int64_t rows = cos.shape(0);
    // With 2048 rows and s = 16 the highest start offset is 2032, which reads rows 2032 to 2047.
    // For [B, S] positions each value stands for one row, so the limit is 2047. If s exceeds the
    // row count, hi is negative and no offset fits.
    int64_t hi = pos->ndim() == 2 ? rows - 1 : rows - s;
    KORVANE_TRY(index_safety::require_in_range(ctx, *pos, 0, hi, "position_ids"));
  }
  mx::array y = xh;
  // The fused kernel counts up from a start offset, so [B, S] positions cannot use it. The table
  // test comes last because it may scan both caches; the cheaper conditions spare that work.
  bool pure = pos && pos->ndim() == 1 && cos.dtype() == mx::float32 &&
              caches_fit_fused_rope(ctx, *node.input(at.cos), *node.input(at.sin));
  if (pure) {
    // Reading axis 1 is valid because caches_fit_fused_rope accepts rank-2 caches only.
    int32_t half = cos.shape(1);
    KORVANE_ASSIGN(auto freqs,
                   fused_rope_freqs(ctx, *node.input(at.cos), *node.input(at.sin), cos, sin, half));
    // The narrowing follows the range check, which sees the positions in their own dtype. Any
    // value within [0, hi] fits in int32, since hi is below the row count.
    KORVANE_ASSIGN(auto offset, ctx.astype(*pos, mx::int32));
    KORVANE_ASSIGN(y, fast_rope_dynamic(ctx, xh, 2 * half, interleaved, offset, freqs));
  } else {
    KORVANE_ASSIGN(auto crow, gather_cache(ctx, cos, pos, s));
    KORVANE_ASSIGN(auto srow, gather_cache(ctx, sin, pos, s));
    KORVANE_ASSIGN(y, rope_apply(ctx, xh, crow, srow, crow.shape(3), interleaved));
    // These branches follow the order of the conditions in pure, so the reported reason is the
    // first one that failed. The last branch is reached only with a start offset and float32
    // caches, which leaves the table test. A new condition in pure needs its own branch here.
    if (!pos) {
      ctx.mark_composed(
          "RotaryEmbedding composed: absent position_ids supplies an explicit per-position "
          "cos/sin cache (no base/scale formula) — mlx_fast_rope not applicable");
    } else if (pos->ndim() == 2) {
      ctx.mark_composed(
          "RotaryEmbedding composed: [B,S] position_ids gather (positions may be "
          "non-contiguous — mlx_fast_rope's offset+s form does not apply)");
    } else if (cos.dtype() != mx::float32) {
      ctx.mark_composed(
          "RotaryEmbedding composed: reduced-precision (fp16/bf16) cos/sin cache — recovered "
          "frequencies would drift from the stored values");
    } else {
      ctx.mark_composed(
          "RotaryEmbedding composed: cos/sin cache is not a plan constant holding cos(p·θ), "
          "sin(p·θ) of its row-1 angles — mlx_fast_rope would not reproduce it");
    }
  }
  if (rank3) {
    KORVANE_ASSIGN(y, merge_heads(ctx, y));
  }
  return ctx.bind_output(node, 0, y);
}

// ---- MRotaryEmbedding ---------------------------------------------------------------------

ClaimDecision mrotary_embedding_claim(const NodeView& node) {
  if (node.num_inputs() != 4 || node.num_outputs() != 1) {
    return decline("MRotaryEmbedding expects 4 inputs and 1 output");
  }
  auto x = node.input_info(0), pos = node.input_info(1), cos = node.input_info(2),
       sin = node.input_info(3), y = node.output_info(0);
  if (!x || !pos || !cos || !sin || !y) {
    return decline("MRotaryEmbedding requires typed input/output tensors");
  }
  int32_t t = x->elem_type;
  if (!is_mlx_float(t) || cos->elem_type != t || sin->elem_type != t || y->elem_type != t) {
    return decline("input, caches, and output must share one MLX float dtype");
  }
  const auto& xs = x->shape;
  // Every dimension must be known and at least 1, so the divisions and exact shape comparisons
  // below work on real sizes. Equal input and output shapes also fix the output's rank.
  bool shape_ok = (xs.size() == 3 || xs.size() == 4) && y->shape == xs;
  for (int64_t d : xs) shape_ok = shape_ok && d >= 1;
  if (!shape_ok)
    return decline("input/output must have equal static positive rank-3/rank-4 shapes");
  int64_t heads = node.int_attr("num_heads", 0);
  int64_t head = xs.back();
  if (xs.size() == 3) {
    if (heads < 1 || xs[2] % heads != 0) {
      return decline("rank-3 input requires positive num_heads dividing hidden_size");
    }
    // For rank 3 the last axis is the hidden size, so it is divided by the heads: 1024 with 8
    // heads gives 128. For rank 4 the last axis is already the head.
    head = xs[2] / heads;
  }
  int64_t seq = xs.size() == 4 ? xs[2] : xs[1];
  if (pos->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ||
      pos->shape != std::vector<int64_t>{3, xs[0], seq}) {
    return decline("position_ids must be int64 [3,B,S]");
  }
  if (cos->shape.size() != 2 || cos->shape != sin->shape || cos->shape[1] < 1) {
    return decline("cos/sin caches must have equal static rank-2 shapes");
  }
  int64_t width = cos->shape[1];
  int64_t rotary = head;
  if (int64_t rdim = node.int_attr("rotary_embedding_dim", 0); rdim != 0) {
    // Rank 3 has already required positive heads, so this test matters for rank 4, where num_heads
    // is otherwise not needed.
    if (heads < 1)
      return decline("num_heads must be positive when rotary_embedding_dim is specified");
    rotary = rdim;
  }
  // The cache stores one column per pair, so a width of 64 demands a rotary dimension of 128. A
  // head of 128 is then fully rotated, while a larger head needs rotary_embedding_dim = 128 to be
  // accepted.
  if (rotary > head || rotary <= 0 || rotary % 2 != 0 || rotary != 2 * width) {
    return decline("rotary dimension and cache width are inconsistent with head_size");
  }
  auto section = node.ints_attr("mrope_section");
  bool section_ok = section && section->size() == 3;
  int64_t sum = 0;
  // section_ok in the loop condition prevents reading a missing or wrongly sized list, and stops
  // after a negative entry. For a width of 64, [16, 24, 24] passes because it sums to 64.
  for (size_t i = 0; section_ok && i < 3; ++i) {
    section_ok = (*section)[i] >= 0;
    sum += (*section)[i];
  }
  if (!section_ok || sum != width) {
    return decline("mrope_section must contain 3 non-negative values summing to rotary_dim/2");
  }
  int64_t layout = node.int_attr("mrope_layout", 0);
  if (layout != 0 && layout != 1) return decline("mrope_layout must be 0 or 1");
  return ClaimDecision::claim();
}

namespace {

// The plane (0, 1 or 2) whose positions rotate each frequency column.
std::vector<int> section_planes(const std::vector<int64_t>& section, bool interleaved_sections,
                                int32_t half) {
  std::vector<int> plane(half, 0);
  // Consecutive blocks: [16, 24, 24] gives columns 0-15 to plane 0, 16-39 to plane 1 and 40-63 to
  // plane 2.
  if (!interleaved_sections) {
    int64_t a = section[0], b = section[0] + section[1];
    for (int32_t i = 0; i < half; ++i) plane[i] = i < a ? 0 : i < b ? 1 : 2;
    return plane;
  }
  // Here the planes alternate, and plane 0 keeps whatever the others do not claim. With half = 64
  // and [24, 20, 20] the limit is 60, so plane 1 takes 1, 4, .. 58, plane 2 takes 2, 5, .. 59, and
  // plane 0 has the other 24 columns, including 60-63.
  for (int32_t i = 0; i < half; ++i) {
    if (i % 3 == 1 && i < std::min<int64_t>(half, 3 * section[1])) plane[i] = 1;
    if (i % 3 == 2 && i < std::min<int64_t>(half, 3 * section[2])) plane[i] = 2;
  }
  return plane;
}

// Rows [B, S, half] whose column i comes from plane[i]'s rows.
Result<mx::array> assemble(TranslationContext& ctx, const std::vector<mx::array>& planes,
                           const std::vector<int>& plane) {
  // Starts from plane 0 and overwrites the columns of planes 1 and 2 in turn. Each column belongs
  // to one plane, so the two masks never overlap.
  mx::array out = planes[0];
  for (int p = 1; p < 3; ++p) {
    // Bytes rather than std::vector<bool>, which packs its bits and offers no data() pointer to
    // pass on.
    std::vector<uint8_t> pick(plane.size());
    for (size_t i = 0; i < plane.size(); ++i) pick[i] = plane[i] == p ? 1 : 0;
    KORVANE_ASSIGN(auto m,
                   ctx.from_host(pick.data(), {static_cast<int32_t>(pick.size())}, mx::bool_));
    KORVANE_ASSIGN(out, ctx.where_(m, planes[p], out));
  }
  return out;
}

}  // namespace

// Gathers cos/sin rows for each of the three position planes, merges them column by column, and
// hands the result to rope_apply as if it came from one set of positions.
Status mrotary_embedding_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto pos, ctx.input(node, 1));
  KORVANE_ASSIGN(auto cos, ctx.input(node, 2));
  KORVANE_ASSIGN(auto sin, ctx.input(node, 3));
  if ((x.ndim() != 3 && x.ndim() != 4) || cos.ndim() != 2 || sin.shape() != cos.shape() ||
      pos.ndim() != 3 || pos.shape(0) != 3) {
    return fail("MLX: MRotaryEmbedding: input, position_ids or caches have unsupported shapes");
  }
  bool rank3 = x.ndim() == 3;
  mx::array xh = x;
  if (rank3) {
    KORVANE_ASSIGN(int32_t heads, positive_heads(node, "num_heads"));
    KORVANE_ASSIGN(xh, to_heads(ctx, x, x.shape(2) / heads));
  }
  int32_t b = xh.shape(0), s = xh.shape(2), half = cos.shape(1);
  const auto* section = node.ints_attr("mrope_section");
  if (section == nullptr) return fail("MRotaryEmbedding: mrope_section is required");
  if (section->size() != 3) return fail("MLX: MRotaryEmbedding: mrope_section must hold 3 values");
  bool interleaved_sections = attr_int(node, "mrope_layout", 0) != 0;
  KORVANE_TRY(index_safety::require_readable_extent(cos.shape(0), "rotary cache"));
  std::vector<mx::array> cos_planes, sin_planes;
  for (int32_t p = 0; p < 3; ++p) {
    // The slice is [1, B, S]; dropping its first axis lets mx::take return [B, S, half]. One index
    // array serves both caches because their shapes were found equal above.
    KORVANE_ASSIGN(auto rows, ctx.slice(pos, {p, 0, 0}, {p + 1, b, s}));
    KORVANE_ASSIGN(auto flat, ctx.squeeze(rows, 0));
    KORVANE_TRY(index_safety::require_in_range(ctx, flat, 0, cos.shape(0) - 1, "position_ids"));
    KORVANE_ASSIGN(auto idx, index_safety::clamp_for_read(ctx, flat, cos.shape(0)));
    KORVANE_ASSIGN(auto c,
                   ctx.emit([&](const mx::Stream& st) { return mx::take(cos, idx, 0, st); }));
    KORVANE_ASSIGN(auto sn,
                   ctx.emit([&](const mx::Stream& st) { return mx::take(sin, idx, 0, st); }));
    // Appended in the order of p, because assemble uses the plane number as the index into these
    // vectors.
    cos_planes.push_back(c);
    sin_planes.push_back(sn);
  }
  auto plane = section_planes(*section, interleaved_sections, half);
  KORVANE_ASSIGN(auto crow, assemble(ctx, cos_planes, plane));
  KORVANE_ASSIGN(auto srow, assemble(ctx, sin_planes, plane));
  auto scale_it = node.float_attrs.find("scale");
  // Scaling both rows by k scales the rotated pair by k, since r1 and r2 are linear in cos and
  // sin. Elements beyond 2*half are not scaled. An absent scale or exactly 1 skips the work.
  if (scale_it != node.float_attrs.end() && scale_it->second != 1.0f) {
    auto scaled = [&](const mx::array& r) -> Result<mx::array> {
      // The product is formed in float32 and cast back, so half-precision rows keep their dtype
      // and the factor itself is not rounded to it first.
      KORVANE_ASSIGN(auto f, ctx.astype(r, mx::float32));
      KORVANE_ASSIGN(auto m, ctx.mul(f, ctx.scalar_f32(scale_it->second)));
      return ctx.astype(m, r.dtype());
    };
    KORVANE_ASSIGN(crow, scaled(crow));
    KORVANE_ASSIGN(srow, scaled(srow));
  }
  // The axis of 1 stands for the heads, so every head of a batch entry shares the same rows.
  KORVANE_ASSIGN(crow, ctx.reshape(crow, {b, 1, s, half}));
  KORVANE_ASSIGN(srow, ctx.reshape(srow, {b, 1, s, half}));
  bool interleaved = attr_int(node, "interleaved", 0) != 0;
  KORVANE_ASSIGN(auto y, rope_apply(ctx, xh, crow, srow, half, interleaved));
  if (rank3) {
    KORVANE_ASSIGN(y, merge_heads(ctx, y));
  }
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::attention
