/*
 * Folds columns of sliding blocks back into images, summing where blocks overlap. The claim
 * accepts static float inputs with constant shapes; the translation checks the geometry again,
 * since it works from the values it reads itself. It then lists on the host which column entry
 * lands on which pixel, for one image plane. MLX gathers those entries for all planes at once and
 * scatter-adds them into a flat zero array, which is finally reshaped to the output. The range
 * checks must come before the pair list, whose indices are narrowed to int32.
 */
#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

#include "bindings/element_types.h"
#include "engine/index_safety.h"
#include "ops/vision/helpers.h"
#include "ops/vision/vision.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::vision {

namespace {

using Ints = std::vector<int64_t>;

bool all_at_least_one(const Ints& v) {
  for (int64_t x : v) {
    if (x < 1) return false;
  }
  return true;
}

// The product of positive values, saturated at the int64 maximum.
int64_t saturating_product(const Ints& v) {
  int64_t p = 1;
  for (int64_t x : v) {
    // Stopping at the first overflow is right only because the remaining factors are at least 1
    // and cannot bring the product back down.
    if (__builtin_mul_overflow(p, x, &p)) return std::numeric_limits<int64_t>::max();
  }
  return p;
}

// An absent attribute passes, because the translation fills in its default.
bool has_len(const std::optional<Ints>& v, size_t n) { return !v || v->size() == n; }

// a*b+c with 64-bit overflow reported as none (attribute values are arbitrary).
std::optional<int64_t> mul_add(int64_t a, int64_t b, int64_t c) {
  int64_t p = 0, s = 0;
  if (__builtin_mul_overflow(a, b, &p) || __builtin_add_overflow(p, c, &s)) return std::nullopt;
  return s;
}

// Block positions along each axis. The dilated block must fit the padded
// image on every axis.
Result<Ints> block_positions(const Ints& img, const Ints& blk, const Ints& dil, const Ints& str,
                             const Ints& pads) {
  const size_t d = img.size();
  Ints out(d);
  for (size_t i = 0; i < d; ++i) {
    int64_t padded = 0, span = 0;
    // A block of 3 with dilation 2 spans 2 * (3 - 1) + 1 = 5 pixels.
    auto dilated = mul_add(dil[i], blk[i] - 1, 1);
    // pads holds all the leading pads first, then all the trailing ones, hence pads[i] and pads[d
    // + i]. The test of dilated comes before its value is used.
    if (__builtin_add_overflow(img[i], pads[i], &padded) ||
        __builtin_add_overflow(padded, pads[d + i], &padded) || !dilated ||
        __builtin_sub_overflow(padded, *dilated, &span)) {
      return fail("MLX: Col2Im block geometry overflows 64-bit arithmetic");
    }
    // A negative span must stop here: division truncates toward zero, so span -1 with stride 2
    // would give 0 + 1 = 1 position for a block that does not fit.
    if (span < 0) {
      return fail(fmt::format(
          "MLX: Col2Im dilated block extent {} exceeds the padded image extent {} on spatial "
          "axis {}",
          *dilated, padded, i));
    }
    // Image 5 with pads 1 and 1 is 7 wide; a block extent of 3 leaves span 4, so stride 2 gives 3
    // positions. The caller has already checked that strides are at least 1.
    out[i] = span / str[i] + 1;
  }
  return out;
}

// Source (column entry) and destination (pixel) of every block entry that
// lands inside the image, block offset outer, block position inner.
struct Pairs {
  // The two lists run in parallel: entry e of src is added to the pixel at entry e of dst.
  std::vector<int32_t> src, dst;
};

Pairs col2im_pairs(const Ints& img, const Ints& blk, const Ints& dil, const Ints& str,
                   const Ints& pads, const Ints& positions, int64_t n_blk, int64_t n_pos) {
  const size_t d = img.size();
  Ints stride(d, 1);
  // Row-major strides: an image of {4, 5, 6} gives {30, 6, 1}. At least one axis is required, or d
  // - 1 would wrap around.
  for (size_t i = d - 1; i > 0; --i) stride[i - 1] = img[i] * stride[i];
  Pairs out;
  Ints off(d), q(d);
  for (int64_t b = 0; b < n_blk; ++b) {
    int64_t rest = b;
    // Splits b into one offset per axis, last axis fastest: for a {2, 3} block, b = 4 gives
    // offsets (1, 1).
    for (size_t i = d; i-- > 0;) {
      off[i] = rest % blk[i];
      rest /= blk[i];
    }
    for (int64_t k = 0; k < n_pos; ++k) {
      // Mixed radix over the positions, last axis fastest.
      int64_t r = k;
      for (size_t i = d; i-- > 1;) {
        q[i] = r % positions[i];
        r /= positions[i];
      }
      // Axis 0 takes what is left without a modulo; it stays below positions[0] because k is below
      // the product of all positions.
      q[0] = r;
      int64_t flat = 0;
      bool inside = true;
      for (size_t i = 0; i < d && inside; ++i) {
        auto at = mul_add(q[i], str[i], 0);
        auto shifted = at ? mul_add(off[i], dil[i], *at) : std::nullopt;
        int64_t pos = 0;
        // Subtracting the leading pad moves from padded to image coordinates. With pad 1, the
        // first entry of the first block is at -1 and is dropped, as is any other entry that falls
        // in the padding.
        inside =
            shifted && !__builtin_sub_overflow(*shifted, pads[i], &pos) && pos >= 0 && pos < img[i];
        if (inside) flat += pos * stride[i];
      }
      if (!inside) continue;
      // Entry b of column k in the merged block-and-column axis, matching the [N, C, b*L] reshape
      // in the translation. That axis length is range-checked before this call.
      out.src.push_back(static_cast<int32_t>(b * n_pos + k));
      out.dst.push_back(static_cast<int32_t>(flat));
    }
  }
  return out;
}

}  // namespace

ClaimDecision col2im_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {3, 3, 1, 1}, "Col2Im expects 3 inputs and 1 output", {0}, {0},
                             "missing tensor type/shape info on input[0] or output", io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &y = io.out[0];
  if (!is_mlx_float(x.elem_type) || y.elem_type != x.elem_type) {
    return ClaimDecision::decline(fmt::format(
        "Col2Im input/output must be the same float dtype (fp32/fp16/bf16), got {} -> {}",
        ort_dtype_name(x.elem_type), ort_dtype_name(y.elem_type)));
  }
  bool static_rank3 = x.shape.size() == 3;
  // A negative dimension counts as not static; zero is allowed here.
  for (int64_t v : x.shape) static_rank3 = static_rank3 && v >= 0;
  if (!static_rank3) {
    return ClaimDecision::decline(fmt::format(
        "Col2Im input[0] must be a static rank-3 [N,C*prod(block),L] tensor, got shape {}",
        format_shape(x.shape)));
  }
  if (!node.is_const_int_tensor(1) || !node.is_const_int_tensor(2)) {
    return ClaimDecision::decline(
        "Col2Im `image_shape` (input 1) and `block_shape` (input 2) must be constant integer "
        "initializers; runtime values stay on CPU");
  }
  auto img = node.read_const_ints_any(1);
  if (!img) {
    return ClaimDecision::decline(
        "Col2Im `image_shape` (input 1) is not a readable constant int tensor");
  }
  auto blk = node.read_const_ints_any(2);
  if (!blk) {
    return ClaimDecision::decline(
        "Col2Im `block_shape` (input 2) is not a readable constant int tensor");
  }
  if (img->empty() || img->size() > 3 || blk->size() != img->size()) {
    return ClaimDecision::decline(
        fmt::format("Col2Im supports 1-3 spatial dims with matching image_shape/block_shape "
                    "ranks (got image rank {}, block rank {})",
                    img->size(), blk->size()));
  }
  if (!all_at_least_one(*img)) {
    return ClaimDecision::decline(
        fmt::format("Col2Im `image_shape` dims must all be >= 1, got {}", format_shape(*img)));
  }
  if (!all_at_least_one(*blk)) {
    return ClaimDecision::decline(
        fmt::format("Col2Im `block_shape` dims must all be >= 1, got {}", format_shape(*blk)));
  }
  // With 12 channels and a {2, 2} block, b is 4 and the output has 3 channels.
  const int64_t b = saturating_product(*blk);
  if (x.shape[1] <= 0 || x.shape[1] % b != 0) {
    return ClaimDecision::decline(
        fmt::format("Col2Im input channels {} must be a positive multiple of prod(block_shape)={}",
                    x.shape[1], b));
  }
  const size_t d = img->size();
  auto dil = node.ints_attr("dilations");
  auto str = node.ints_attr("strides");
  auto pads = node.ints_attr("pads");
  if (!has_len(dil, d) || !has_len(str, d) || !has_len(pads, 2 * d)) {
    return ClaimDecision::decline(
        fmt::format("Col2Im `dilations`/`strides` must have {} entries and `pads` {} entries (per "
                    "spatial dim)",
                    d, 2 * d));
  }
  // Block positions divide by the stride.
  if (str && !all_at_least_one(*str)) {
    return ClaimDecision::decline(
        fmt::format("Col2Im `strides` must all be >= 1, got {}", format_shape(*str)));
  }
  return ClaimDecision::claim();
}

Status col2im_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x_in, ctx.input(node, 0));
  if (x_in.ndim() != 3 || !node.has_input(1) || !node.has_input(2)) {
    return fail("MLX: Col2Im needs a rank-3 input, an image shape and a block shape");
  }
  KORVANE_ASSIGN(auto x, ctx.contiguous(x_in));
  const std::vector<int32_t> xs = ctx.shape_of(x);
  const int64_t n = xs[0], cb = xs[1], l = xs[2];
  KORVANE_ASSIGN(Ints img, read_const_ints(ctx, node.inputs[1]));
  KORVANE_ASSIGN(Ints blk, read_const_ints(ctx, node.inputs[2]));
  const size_t d = img.size();
  if (d < 1 || d > 3 || blk.size() != d || !all_at_least_one(img) || !all_at_least_one(blk)) {
    return fail("MLX: Col2Im needs 1-3 positive image and block dims of one rank");
  }
  const Ints* dil_a = node.ints_attr("dilations");
  const Ints* str_a = node.ints_attr("strides");
  const Ints* pads_a = node.ints_attr("pads");
  Ints dil = dil_a ? *dil_a : Ints(d, 1);
  Ints str = str_a ? *str_a : Ints(d, 1);
  Ints pads = pads_a ? *pads_a : Ints(2 * d, 0);
  if (dil.size() != d || str.size() != d || pads.size() != 2 * d || !all_at_least_one(str)) {
    return fail(
        "MLX: Col2Im needs one dilation and one positive stride per spatial dim and two pads");
  }

  const int64_t b = saturating_product(blk);
  // b > cb also catches zero channels, since 0 % b would pass. It keeps b within int32 range as
  // well, so b * l below cannot overflow int64.
  if (b > cb || cb % b != 0) {
    return fail(fmt::format("MLX: Col2Im input channels {} are not a multiple of {}", cb, b));
  }
  const int64_t c = cb / b;
  // Flat destinations are int32, so the whole output must fit that range.
  std::vector<int32_t> out_shape{static_cast<int32_t>(n), static_cast<int32_t>(c)};
  for (int64_t v : img) {
    KORVANE_ASSIGN(int32_t dim, index_safety::shape_dim(v));
    out_shape.push_back(dim);
  }
  const int64_t img_size = saturating_product(img);
  int64_t total = 0;
  // n * c is at most the product of two int32 dimensions, so only the multiplication by the image
  // size needs the overflow check.
  if (__builtin_mul_overflow(n * c, img_size, &total)) total = std::numeric_limits<int64_t>::max();
  KORVANE_ASSIGN(int32_t total32, index_safety::shape_dim(total));
  KORVANE_TRY(index_safety::require_allocatable(out_shape, sizeof(float), "Col2Im output"));
  KORVANE_ASSIGN(int32_t row, index_safety::shape_dim(b * l));

  KORVANE_ASSIGN(Ints positions, block_positions(img, blk, dil, str, pads));
  // One column per block position: a count the attributes do not imply
  // would place entries at positions that do not exist.
  const int64_t n_positions = saturating_product(positions);
  // A matching count also keeps each position index within its axis in col2im_pairs, which is
  // given l as the number of positions.
  if (l != n_positions) {
    return fail(fmt::format(
        "MLX: Col2Im input has {} block columns, but image_shape, block_shape, pads, strides and "
        "dilations imply {}",
        l, n_positions));
  }
  KORVANE_ASSIGN(auto acc, zeros_1d(ctx, total32));
  // Channels and image dims are at least 1 by now, so an empty total means an empty batch.
  if (total32 == 0) return bind_result(ctx, node, acc, out_shape);
  // From here the image fits int32, so no pixel offset overflows.
  Pairs pairs = col2im_pairs(img, blk, dil, str, pads, positions, b, l);
  const auto cnt = static_cast<int32_t>(pairs.src.size());
  // If every block entry falls in the padding there is nothing to add, and the zeros are bound as
  // they are.
  if (cnt > 0) {
    const int32_t nc = static_cast<int32_t>(n * c);
    KORVANE_ASSIGN(int32_t n_upd, index_safety::shape_dim(static_cast<int64_t>(nc) * cnt));
    // Splits the channels into C groups of b and merges b with the columns: [N, 12, 9] with b = 4
    // becomes [N, 3, 36]. One src list then serves every plane.
    KORVANE_ASSIGN(auto cols,
                   ctx.reshape(x, {static_cast<int32_t>(n), static_cast<int32_t>(c), row}));
    KORVANE_ASSIGN(cols, ctx.astype(cols, mx::float32));
    KORVANE_ASSIGN(auto src, ctx.from_host(pairs.src.data(), {cnt}, mx::int32));
    KORVANE_ASSIGN(auto picked, take_axis(ctx, cols, src, 2));
    std::vector<int32_t> dest;
    dest.reserve(static_cast<size_t>(n_upd));
    // Repeats the destinations once per batch and channel, in the order in which picked flattens.
    // With 16 pixels per plane, pixel 5 of plane 2 goes to 37.
    for (int64_t plane = 0; plane < nc; ++plane) {
      const int64_t base = img_size * plane;
      for (int32_t v : pairs.dst) dest.push_back(static_cast<int32_t>(base + v));
    }
    KORVANE_ASSIGN(auto dest_a, ctx.from_host(dest.data(), {n_upd}, mx::int32));
    // The trailing 1 is the slice size along the flat target, which MLX's scatter expects after
    // the index dimensions.
    KORVANE_ASSIGN(auto upd, ctx.reshape(picked, {n_upd, 1}));
    // Destinations repeat where blocks overlap, so this has to accumulate, not overwrite.
    KORVANE_ASSIGN(acc, scatter_add(ctx, acc, dest_a, upd));
  }
  return bind_result(ctx, node, acc, out_shape);
}

}  // namespace korvane_ep::vision
