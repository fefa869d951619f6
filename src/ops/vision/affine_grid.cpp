/*
 * Decides whether an AffineGrid node can run on MLX and lowers it there. The claim settles what
 * the graph alone can show: float types, a constant four-value size and a [N,2,3] theta. The
 * translation reads size again, builds one grid of normalized coordinates on the host and
 * multiplies it by each batch's theta in a single matmul. The grid does not depend on the batch,
 * so it is built once with a leading dimension of 1 and broadcast.
 */
#include <fmt/format.h>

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

constexpr const char* kSizeConst = "size must be a constant integer initializer";

// The normalized coordinate of pixel i of n along one axis.
float base_coord(int32_t i, int32_t n, bool align) {
  // Without alignment the value is a pixel centre: n = 4 gives -0.75, -0.25, 0.25, 0.75.
  if (!align) return static_cast<float>((2.0 * i + 1.0) / n - 1.0);
  // A single aligned pixel would make the step below divide by n - 1 = 0. For n = 3 the step is 1
  // and the coordinates are -1, 0, 1.
  if (n == 1) return -1.0f;
  const float step = 2.0f / static_cast<float>(n - 1);
  return step * static_cast<float>(i) - 1.0f;
}

}  // namespace

ClaimDecision affine_grid_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {2, 2, 1, 1}, "expects 2 inputs and 1 output", {0}, {0},
                             "missing tensor type/shape info on theta or output", io)) {
    return *d;
  }
  const TensorInfo &theta = io.in[0], &y = io.out[0];
  if (!is_mlx_float(theta.elem_type) || !is_mlx_float(y.elem_type)) {
    return ClaimDecision::decline(fmt::format("theta and output must be float, got {} -> {}",
                                              ort_dtype_name(theta.elem_type),
                                              ort_dtype_name(y.elem_type)));
  }
  auto size_info = node.input_info(1);
  if (!size_info || !is_int_index(size_info->elem_type) || !node.is_constant_initializer(1)) {
    return ClaimDecision::decline(kSizeConst);
  }
  auto size = node.read_const_ints_any(1);
  if (!size) return ClaimDecision::decline(kSizeConst);
  if (size->size() != 4) {
    return ClaimDecision::decline(
        fmt::format("size must contain 4 dimensions, got {}", format_shape(*size)));
  }
  const auto& t = theta.shape;
  if (t.size() != 3 || t[1] != 2 || t[2] != 3 || t[0] < 0) {
    return ClaimDecision::decline(
        fmt::format("theta must have static shape [N,2,3], got {}", format_shape(t)));
  }
  // The channel count size[1] must be positive too, although the translation does not read it.
  for (int64_t v : *size) {
    if (v <= 0) {
      return ClaimDecision::decline(
          fmt::format("all size dimensions must be positive, got {}", format_shape(*size)));
    }
  }
  return ClaimDecision::claim();
}

Status affine_grid_op(TranslationContext& ctx, const NodeDesc& node) {
  const TensorRef* size_ref = node.input(1);
  if (size_ref == nullptr || size_ref->absent()) return fail("MLX: AffineGrid has no size input");
  KORVANE_ASSIGN(auto size, read_const_ints(ctx, *size_ref));
  if (size.size() != 4) return fail("MLX: AffineGrid size must hold 4 values");
  KORVANE_ASSIGN(int32_t n, index_safety::shape_dim(size[0]));
  KORVANE_ASSIGN(int32_t h, index_safety::shape_dim(size[2]));
  KORVANE_ASSIGN(int32_t w, index_safety::shape_dim(size[3]));
  // Two int32 factors cannot overflow int64, so the product is exact before it is narrowed.
  const int64_t hw64 = static_cast<int64_t>(h) * w;
  KORVANE_ASSIGN(int32_t hw, index_safety::shape_dim(hw64));
  // Both sizes are checked before the host vector below is allocated.
  KORVANE_TRY(index_safety::require_allocatable({n, h, w, 2}, sizeof(float), "AffineGrid output"));
  KORVANE_TRY(index_safety::require_allocatable({hw, 3}, sizeof(float), "AffineGrid base grid"));
  const bool align = node.int_attr("align_corners", 0) != 0;

  // Rows (x_j, y_i, 1), width fastest.
  std::vector<float> base(static_cast<size_t>(hw64) * 3, 0.0f);
  std::vector<float> xs(static_cast<size_t>(w));
  for (int32_t j = 0; j < w; ++j) xs[static_cast<size_t>(j)] = base_coord(j, w, align);
  size_t k = 0;
  for (int32_t i = 0; i < h; ++i) {
    const float yi = base_coord(i, h, align);
    for (int32_t j = 0; j < w; ++j) {
      base[k++] = xs[static_cast<size_t>(j)];
      base[k++] = yi;
      base[k++] = 1.0f;
    }
  }
  KORVANE_ASSIGN(auto grid, ctx.from_host(base.data(), {1, hw, 3}, mx::float32));

  KORVANE_ASSIGN(auto theta_in, ctx.input(node, 0));
  if (theta_in.ndim() != 3) return fail("MLX: AffineGrid theta must have rank 3");
  KORVANE_ASSIGN(auto theta, ctx.astype(theta_in, mx::float32));
  // [N,2,3] becomes [N,3,2], so a row (x, y, 1) times it yields (t00*x + t01*y + t02, t10*x +
  // t11*y + t12).
  KORVANE_ASSIGN(auto t, ctx.transpose(theta, {0, 2, 1}));
  KORVANE_ASSIGN(auto g, matmul(ctx, grid, t));
  return bind_result(ctx, node, g, {n, h, w, 2});
}

}  // namespace korvane_ep::vision
