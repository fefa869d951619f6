#include "ops/matmul/matmul.h"

#include <fmt/format.h>

#include <limits>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "ops/kernels/gemv.h"
#include "ops/quant/matmulnbits.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::matmul {

namespace {

constexpr const char* kMissingInfo = decline_text::kAnInputOrTheOutputInfo;

// A's type is a float type (fp64 admitted) shared by B and the output.
bool one_float_type(const TensorInfo& a, const TensorInfo& b, const TensorInfo& y) {
  return is_mlx_float_or_double(a.elem_type) && b.elem_type == a.elem_type &&
         y.elem_type == a.elem_type;
}

struct ProductIo {
  TensorInfo a, b, y;
};

// Claim steps 2 and 3 of both products: tensor information on A, B and the
// output, one float type ("{names} must share one float dtype ...").
std::optional<ClaimDecision> read_product_io(const NodeView& node, const char* names,
                                             ProductIo& io) {
  auto a = node.input_info(0);
  auto b = node.input_info(1);
  auto y = node.output_info(0);
  if (!a || !b || !y) return ClaimDecision::decline(kMissingInfo);
  if (!one_float_type(*a, *b, *y)) {
    return ClaimDecision::decline(fmt::format(
        "{} must share one float dtype (fp32/fp16/bf16/fp64), got {}, {} -> {}", names,
        ort_dtype_name(a->elem_type), ort_dtype_name(b->elem_type), ort_dtype_name(y->elem_type)));
  }
  io = {std::move(*a), std::move(*b), std::move(*y)};
  return std::nullopt;
}

// a * s, with the 32-bit float attribute s cast to a's element type.
Result<mx::array> scaled(TranslationContext& ctx, const mx::array& a, float s, mx::Dtype dt) {
  KORVANE_ASSIGN(auto k, ctx.astype(ctx.scalar_f32(s), dt));
  return ctx.binary(mx::multiply, a, k);
}

// A float32 product of activation rows with a rank-2 weight on the CPU, on
// the provider's kernel: BLAS's matrix-vector product reads the weight in
// place for one row (sgemm packs it again on every call), and more rows run
// sgemm over column tiles on the intra-op pool. `a` has its rows last but
// one, and its leading dimensions fold into rows (one row alone inside a
// shapeless trace, which would replay the fold at the traced row count).
bool own_product(const TranslationContext& ctx, const mx::array& a, const mx::array& b,
                 bool b_rows) {
  if (!quant::own_cpu_kernels(ctx) || a.dtype() != mx::float32 || b.dtype() != mx::float32 ||
      a.ndim() < 2 || b.ndim() != 2) {
    return false;
  }
  std::vector<int32_t> dims = ctx.shape_of(a);
  int64_t rows = 1;
  for (size_t d = 0; d + 1 < dims.size(); ++d) rows *= dims[d];
  if (rows > 1 && ctx.in_compiled_trace() && !ctx.shape_specialized_trace()) return false;
  const int32_t k = b_rows ? b.shape(1) : b.shape(0);
  return rows > 0 && rows <= std::numeric_limits<int32_t>::max() && dims.back() > 0 &&
         dims.back() == k && b.size() > 0;
}

// y = a @ b for own_product's operands; `b_rows` when b holds the output's
// rows ([N, K], Gemm's transB), with a's leading dimensions kept.
Result<mx::array> rows_product(TranslationContext& ctx, const mx::array& a, const mx::array& b,
                               bool b_rows) {
  std::vector<int32_t> dims = ctx.shape_of(a);
  const auto rows = static_cast<int32_t>(a.size() / static_cast<size_t>(dims.back()));
  KORVANE_ASSIGN(auto x, ctx.reshape(a, {rows, dims.back()}));
  ctx.mark_fast("korvane_vector_product");
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& st) {
    return kernels::vector_product(x, b, b_rows, st);
  }));
  dims.back() = ctx.shape_of(y).back();
  return ctx.reshape(y, dims);
}

}  // namespace

ClaimDecision matmul_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, 2, 2, 1, kAnyCount, "expects 2 inputs and 1+ outputs")) {
    return *d;
  }
  ProductIo io;
  if (auto d = read_product_io(node, "inputs/output", io)) return *d;
  if (io.a.shape.size() < 2 || io.b.shape.size() < 2) {
    return ClaimDecision::decline(
        fmt::format("both inputs must have rank >= 2 (got ranks {} and {})", io.a.shape.size(),
                    io.b.shape.size()));
  }
  return ClaimDecision::claim();
}

ClaimDecision gemm_claim(const NodeView& node) {
  size_t n_in = node.num_inputs();
  if (auto d = io_count_decline(node, 2, 3, 1, kAnyCount, "expects 2 or 3 inputs and 1+ outputs")) {
    return *d;
  }
  ProductIo io;
  if (auto d = read_product_io(node, "A/B/output", io)) return *d;
  const TensorInfo& a = io.a;
  if (a.shape.size() != 2 || io.b.shape.size() != 2) {
    return ClaimDecision::decline(fmt::format("A and B must both have rank 2 (got ranks {} and {})",
                                              a.shape.size(), io.b.shape.size()));
  }
  if (n_in < 3 || !node.input_present(2)) return ClaimDecision::claim();
  auto c = node.input_info(2);
  if (!c) return ClaimDecision::decline("C input has no tensor type/shape info");
  if (c->elem_type != a.elem_type || c->shape.size() > 2) {
    return ClaimDecision::decline(
        fmt::format("C must match dtype {} and have rank <= 2 (got dtype {}, rank {})",
                    ort_dtype_name(a.elem_type), ort_dtype_name(c->elem_type), c->shape.size()));
  }
  return ClaimDecision::claim();
}

Status matmul_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto a, ctx.input(node, 0));
  KORVANE_ASSIGN(auto b, ctx.input(node, 1));
  if (own_product(ctx, a, b, false)) {
    KORVANE_ASSIGN(auto y, rows_product(ctx, a, b, false));
    return ctx.bind_output(node, 0, y);
  }
  KORVANE_ASSIGN(auto y, ctx.binary(mx::matmul, a, b));
  ctx.mark_fast("mlx_matmul");
  if (y.size() == 0) {
    KORVANE_ASSIGN(y, ctx.zeros(ctx.shape_of(y), y.dtype()));
  }
  return ctx.bind_output(node, 0, y);
}

Status gemm_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto a, ctx.input(node, 0));
  KORVANE_ASSIGN(auto b, ctx.input(node, 1));
  const mx::Dtype dt = a.dtype();
  if (node.int_attr("transA", 0) != 0) {
    KORVANE_ASSIGN(a, ctx.transpose(a, {1, 0}));
  }
  const bool trans_b = node.int_attr("transB", 0) != 0;
  const bool own = own_product(ctx, a, b, trans_b);
  if (trans_b && !own) {
    KORVANE_ASSIGN(b, ctx.transpose(b, {1, 0}));
  }
  const float alpha = node.float_attr("alpha", 1.0f);
  const float beta = node.float_attr("beta", 1.0f);
  mx::array y = a;
  if (own) {
    KORVANE_ASSIGN(y, rows_product(ctx, a, b, trans_b));
  } else {
    KORVANE_ASSIGN(y, ctx.binary(mx::matmul, a, b));
    ctx.mark_fast("mlx_matmul");
  }
  if (alpha != 1.0f) {
    KORVANE_ASSIGN(y, scaled(ctx, y, alpha, dt));
  }
  if (node.has_input(2)) {
    KORVANE_ASSIGN(auto c, ctx.input(node, 2));
    if (beta != 1.0f) {
      KORVANE_ASSIGN(c, scaled(ctx, c, beta, dt));
    }
    KORVANE_ASSIGN(y, ctx.add(y, c));
  }
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::matmul
