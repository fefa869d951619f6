/*
 * Turns ONNX reshaping, joining, repeating and block-rearranging nodes into MLX graph operations.
 * A claim function looks at a node's types, shapes, constants and attributes and either takes it
 * or declines with a text; the matching lowering then fetches the input arrays, resolves axes or
 * target extents, emits the MLX call and binds output 0. Axis lists pass through mlx_axis and
 * computed extents through index_safety::shape_dim, so an out-of-range value becomes a failed
 * status before MLX sees it. Expand and Tile, whose output can be far larger than their input,
 * also check the total size first.
 */
#include "ops/shape/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bindings/element_types.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/kernels/concat.h"
#include "ops/shape/shape.h"
#include "registry/claim_io.h"
#include "registry/graph_facts.h"
#include "registry/node_view.h"

namespace korvane_ep::shape {

namespace {

// a * b, saturating at the int64 maximum; a product with a 0 stays 0.
int64_t mul_sat(int64_t a, int64_t b) {
  // Saturation keeps an oversized product large, so a later 32-bit check still rejects it. With
  // wrapping, 2^32 * 2^32 would come out as 0 and pass for an empty extent.
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

// An axis or permutation entry for MLX, wrapped once. An entry outside
// [-rank, rank) fails as MLX fails an out-of-range axis: passed on, it could
// land on a valid axis (MLX wraps a negative again; a value beyond 32 bits
// would be truncated).
Result<int32_t> mlx_axis(int64_t a, int64_t rank) {
  // For rank 3, -1 becomes 2 and 0 to 2 stay as they are, while -4 and 3 fail. The cast cannot
  // lose bits because the result is below the rank.
  const auto v = index_safety::normalize_index(a, rank);
  if (!v) return fail("mlx op failed");
  return static_cast<int32_t>(*v);
}

std::string dims_text(const std::vector<int32_t>& dims) {
  return format_shape(std::vector<int64_t>(dims.begin(), dims.end()));
}

}  // namespace

std::optional<ClaimDecision> exact_io_decline(const NodeView& node, const char* op, size_t n) {
  // Held in a named local because c_str() points into it while the call below runs.
  std::string expects = fmt::format("{} expects {} input{} and 1 output", op, n, n == 1 ? "" : "s");
  return io_count_decline(node, n, n, 1, 1, expects.c_str());
}

Result<std::vector<int64_t>> input_ints(TranslationContext& ctx, const NodeDesc& node, size_t i) {
  const TensorRef* t = node.input(i);
  // A null ref means the node has no such slot, an absent one that the slot was left empty. Both
  // fail, since the callers cannot work out an output shape without these integers.
  if (t == nullptr) return fail(fmt::format("MLX: {} has no input {}", node.op_type, i));
  if (t->absent()) return fail("MLX: absent input");
  return ctx.read_ints_eval(*t);
}

// ---- Reshape ---------------------------------------------------------------------

ClaimDecision reshape_claim(const NodeView& node) {
  if (auto d = exact_io_decline(node, "Reshape", 2)) return *d;
  if (auto d = movable_data_decline(node)) return *d;
  // Only the dtype of the shape input is checked, not whether it is constant, because reshape_op
  // reads the values itself. An input without type information ends in the decline below.
  auto shape = node.input_info(1);
  if (shape && shape->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    // reshape_op reads a 0 as "copy the input extent", so a node that wants a literal 0 extent has
    // to be turned away here.
    if (node.int_attr("allowzero", 0) != 0) {
      return ClaimDecision::decline(
          "Reshape: allowzero=1 is unsupported (only the default copy-input-dim-on-zero "
          "behavior is claimed)");
    }
    return ClaimDecision::claim();
  }
  return ClaimDecision::decline(
      "Reshape `shape` input must be int64 (runtime shape-derived values resolve at trace time; "
      "a data-dependent shape falls back to eager, and a cyclic partition is dropped to CPU)");
}

Status reshape_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto requested, input_ints(ctx, node, 1));
  // For x of dims [2, 3, 4] and a request of [0, -1], the loop builds [2, -1] and MLX fills in 12
  // for the last entry.
  std::vector<int32_t> dims = ctx.shape_of(x);
  std::vector<int32_t> target;
  target.reserve(requested.size());
  for (size_t i = 0; i < requested.size(); ++i) {
    int64_t v = requested[i];
    if (v == 0) {
      // Copying goes by position, so a 0 beyond the input's rank has nothing to copy and stays an
      // extent of 0.
      target.push_back(i < dims.size() ? dims[i] : 0);
    } else if (v == -1) {
      target.push_back(-1);  // MLX infers it
    } else {
      // MLX accepts other negative entries whose product matches the element
      // count and builds an array with negative dims; ONNX allows only -1.
      KORVANE_ASSIGN(int32_t d, index_safety::shape_dim(v));
      target.push_back(d);
    }
  }
  KORVANE_ASSIGN(auto y, ctx.reshape(x, target));
  return ctx.bind_output(node, 0, y);
}

// ---- Flatten ---------------------------------------------------------------------

ClaimDecision flatten_claim(const NodeView& node) { return transpose_claim(node); }

Status flatten_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  std::vector<int32_t> dims = ctx.shape_of(x);
  auto rank = static_cast<int64_t>(dims.size());
  int64_t axis = node.int_attr("axis", 1);
  // For dims [2, 3, 4], axis -1 becomes 2 and the result is [6, 4]. Axis 0 gives [1, 24] and axis
  // 3 gives [24, 1], since a side without dims keeps its starting product of 1.
  if (axis < 0) axis += rank;
  // Products in 64 bits: an array of more than 2^31 elements has no 32-bit
  // [outer, inner] form.
  int64_t outer = 1, inner = 1;
  for (int64_t i = 0; i < rank; ++i) {
    int64_t& p = i < axis ? outer : inner;
    // A product that has already saturated still drops to 0 when a later dim is 0, so an empty
    // array keeps its true extent.
    p = mul_sat(p, dims[i]);
  }
  // A saturated product is far beyond 32 bits and fails here, before the reshape is built.
  KORVANE_ASSIGN(int32_t o, index_safety::shape_dim(outer));
  KORVANE_ASSIGN(int32_t n, index_safety::shape_dim(inner));
  KORVANE_ASSIGN(auto y, ctx.reshape(x, {o, n}));
  return ctx.bind_output(node, 0, y);
}

// ---- Squeeze and Unsqueeze ---------------------------------------------------------

ClaimDecision unsqueeze_claim(const NodeView& node) {
  size_t n_in = node.num_inputs();
  // The first check sets no upper limit on inputs; the narrower limit of two follows further down
  // with its own text.
  if (auto d = io_count_decline(node, 1, kAnyCount, 1, 1,
                                "Unsqueeze/Squeeze expects 1+ inputs and 1 output")) {
    return *d;
  }
  if (auto d = movable_data_decline(node)) return *d;
  // With one input the axes come from the attribute or are not given at all.
  // read_list_input_or_attr tells these apart at lowering, so there is no list to check here.
  if (n_in == 1) return ClaimDecision::claim();
  if (auto d =
          input_count_decline(node, 1, 2, "Unsqueeze/Squeeze: expected 1 or 2 inputs, got {}")) {
    return *d;
  }
  if (node.is_const_int64(1)) return ClaimDecision::claim();
  return ClaimDecision::decline(
      "Unsqueeze/Squeeze: only a constant int64 `axes` initializer is claimed; this node's is a "
      "runtime value — stays on CPU");
}

ClaimDecision squeeze_claim(const NodeView& node) { return unsqueeze_claim(node); }

Result<std::optional<std::vector<int64_t>>> read_list_input_or_attr(TranslationContext& ctx,
                                                                    const NodeDesc& node) {
  // The input wins over the attribute, because ONNX turned axes from an attribute into an input in
  // opset 13. The outer Result reports a failed read; an empty optional means that no list was
  // given, which is not the same as a list of length 0.
  if (node.has_input(1)) {
    KORVANE_ASSIGN(auto axes, ctx.read_ints_eval(*node.input(1)));
    return std::optional<std::vector<int64_t>>(std::move(axes));
  }
  if (const auto* axes = node.ints_attr("axes")) return std::optional<std::vector<int64_t>>(*axes);
  return std::optional<std::vector<int64_t>>();
}

Status squeeze_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  auto rank = static_cast<int64_t>(x.ndim());
  KORVANE_ASSIGN(auto axes, read_list_input_or_attr(ctx, node));
  // Without a list, mx::squeeze removes each axis of extent 1. A list that is present but empty
  // goes on to the call below and names no axis.
  if (!axes) {
    KORVANE_ASSIGN(auto all, ctx.emit([&](const mx::Stream& s) { return mx::squeeze(x, s); }));
    return ctx.bind_output(node, 0, all);
  }
  std::vector<int> list;
  for (int64_t a : *axes) {
    // Squeeze axes refer to the input, so they wrap against the input's rank, unlike those of
    // Unsqueeze.
    KORVANE_ASSIGN(int32_t v, mlx_axis(a, rank));
    list.push_back(v);
  }
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) { return mx::squeeze(x, list, s); }));
  return ctx.bind_output(node, 0, y);
}

Status unsqueeze_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto axes, read_list_input_or_attr(ctx, node));
  // A missing list is treated as an empty one, which leaves the shape unchanged.
  std::vector<int64_t> given = axes ? *axes : std::vector<int64_t>{};
  // Unsqueeze axes are positions in the output, so they wrap against the output's rank. For x of
  // dims [3, 4] and axes [0, -1], out_rank is 4, the list becomes {0, 3} and the result is [1, 3,
  // 4, 1]. Wrapped against the input's rank, -1 would land on 1 instead.
  auto out_rank = static_cast<int64_t>(x.ndim() + given.size());
  std::vector<int> list;
  for (int64_t a : given) {
    KORVANE_ASSIGN(int32_t v, mlx_axis(a, out_rank));
    list.push_back(v);
  }
  // Inserted one by one in ascending order, each axis lands at its position
  // in the output.
  std::sort(list.begin(), list.end());
  KORVANE_ASSIGN(auto y,
                 ctx.emit([&](const mx::Stream& s) { return mx::expand_dims(x, list, s); }));
  return ctx.bind_output(node, 0, y);
}

// ---- Transpose -------------------------------------------------------------------

Status transpose_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  auto rank = static_cast<int64_t>(x.ndim());
  std::vector<int32_t> perm;
  if (const auto* given = node.ints_attr("perm")) {
    for (int64_t p : *given) {
      KORVANE_ASSIGN(int32_t v, mlx_axis(p, rank));
      perm.push_back(v);
    }
  } else {
    // Without perm, ONNX reverses the axes: rank 3 gives {2, 1, 0}. The counter has to be signed,
    // since an unsigned one would never fall below 0, and a rank-0 input skips the loop.
    for (int64_t i = rank - 1; i >= 0; --i) perm.push_back(static_cast<int32_t>(i));
  }
  KORVANE_ASSIGN(auto y, ctx.transpose(x, perm));
  return ctx.bind_output(node, 0, y);
}

// ---- Concat ----------------------------------------------------------------------

ClaimDecision concat_claim(const NodeView& node) {
  size_t n_in = node.num_inputs();
  ClaimIo io;
  // No input slots are requested here because their number varies; the loop below reads them one
  // at a time.
  if (auto d = read_claim_io(node, {1, kAnyCount, 1, 1}, "Concat expects 1+ inputs and 1 output",
                             {}, {0}, decline_text::kOutputInfo, io)) {
    return *d;
  }
  const TensorInfo& out = io.out[0];
  // Testing the output alone is enough, because each input must then have this same dtype.
  if (!is_movable(out.elem_type)) {
    return ClaimDecision::decline(
        fmt::format(decline_text::kOutputNotMovable, ort_dtype_name(out.elem_type)));
  }
  for (size_t i = 0; i < n_in; ++i) {
    auto in = node.input_info(i);
    if (!in) return ClaimDecision::decline(fmt::format(decline_text::kInputHasNoInfo, i));
    if (in->elem_type != out.elem_type) {
      return ClaimDecision::decline(fmt::format("input[{}] dtype {} must match output dtype {}", i,
                                                ort_dtype_name(in->elem_type),
                                                ort_dtype_name(out.elem_type)));
    }
  }
  return ClaimDecision::claim();
}

namespace {

// Float32 parts that match but along the axis, on a CPU stream: the
// provider's parallel copy (MLX's own for the rest, and its failure texts).
bool own_concat(const std::vector<mx::array>& parts, int32_t axis, const mx::Stream& s) {
  // The stream decides first: on another device MLX's own concatenation runs, whatever the parts
  // look like.
  if (s.device != mx::Device::cpu) return false;
  for (const mx::array& p : parts) {
    // The rank test has to come before the loop, which uses p's rank to index the dims of
    // parts[0]. An empty list would reach the final true, but concat_op rejects one before
    // calling.
    if (p.dtype() != mx::float32 || p.ndim() != parts[0].ndim()) return false;
    for (int d = 0; d < static_cast<int>(p.ndim()); ++d) {
      // Extents along the axis may differ: on axis 0, [2, 3] and [5, 3] match and join to [7, 3].
      if (d != axis && p.shape(d) != parts[0].shape(d)) return false;
    }
  }
  return true;
}

}  // namespace

Status concat_op(TranslationContext& ctx, const NodeDesc& node) {
  std::vector<mx::array> parts;
  parts.reserve(node.inputs.size());
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    KORVANE_ASSIGN(auto a, ctx.input(node, i));
    parts.push_back(a);
  }
  // parts[0] supplies the rank on the next line, so an empty list must fail first.
  if (parts.empty()) return fail(fmt::format("MLX: {} has no input 0", node.op_type));
  // The axis wraps against the first part's rank. If another part has a different rank, own_concat
  // refuses the list and mx::concatenate gets to report it.
  KORVANE_ASSIGN(int32_t a,
                 mlx_axis(node.int_attr("axis", 0), static_cast<int64_t>(parts[0].ndim())));
  // The kernel is chosen inside the callback because the stream it depends on is only known there.
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) {
    return own_concat(parts, a, s) ? kernels::concatenate(parts, a, s)
                                   : mx::concatenate(parts, a, s);
  }));
  return ctx.bind_output(node, 0, y);
}

// ---- Expand ----------------------------------------------------------------------

ClaimDecision expand_claim(const NodeView& node) {
  if (auto d = exact_io_decline(node, "Expand", 2)) return *d;
  if (auto d = movable_data_decline(node)) return *d;
  // As for Reshape, the dtype alone decides; expand_op reads the values and tests whether they
  // broadcast.
  auto shape = node.input_info(1);
  if (shape && shape->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    return ClaimDecision::claim();
  }
  return ClaimDecision::decline(
      "Expand `shape` input must be int64 (runtime shape-derived values resolve at trace time; a "
      "data-dependent shape falls back to eager)");
}

Status expand_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto s, input_ints(ctx, node, 1));
  std::vector<int32_t> d = ctx.shape_of(x);
  size_t r = d.size(), e = s.size(), n = std::max(r, e);
  std::vector<int64_t> out(n);
  bool mismatch = false;
  // For x of dims [3, 1] and a request of [2, 1, 4], n is 3. Step 0 has no dim of x and takes 2,
  // step 1 meets 3 and 1 and keeps 3, and step 2 stretches 1 to 4, which gives [2, 3, 4].
  for (size_t i = 0; i < n; ++i) {
    // Both aligned at their last entries.
    bool in_d = i + r >= n, in_s = i + e >= n;
    // The subtraction is unsigned, and in_d and in_s guarantee that it does not wrap. A side that
    // lacks this axis counts as extent 1.
    int64_t J = in_d ? d[i + r - n] : 1;
    int64_t I = in_s ? s[i + e - n] : 1;
    if (!in_s) {
      out[i] = J;
    } else if (!in_d || J == 1) {
      // A requested 0 is taken over here as well, so an extent of 1 can become an empty axis.
      out[i] = I;
    } else if (I == 1) {
      // Expand broadcasts both ways: a requested 1 does not shrink x but keeps its extent.
      out[i] = J;
    } else {
      // Neither side is 1 here, so only equal extents broadcast. A mismatch is recorded instead of
      // returned, which lets the shape_dim loop below report an extent beyond 32 bits first.
      out[i] = std::max(I, J);
      mismatch = mismatch || I != J;
    }
  }
  std::vector<int32_t> dims;
  for (int64_t v : out) {
    KORVANE_ASSIGN(int32_t dim, index_safety::shape_dim(v));
    dims.push_back(dim);
  }
  // ONNX Runtime rejects such a shape; a filler of zeros would pass for a result.
  if (mismatch) {
    return fail(fmt::format("MLX: Expand cannot broadcast input shape {} to shape {}", dims_text(d),
                            format_shape(s)));
  }
  // Each extent may fit 32 bits while the whole does not: [65536, 65536, 65536] already means 2^48
  // elements, even from a one-element input.
  KORVANE_TRY(index_safety::require_allocatable(dims, x.itemsize(), "Expand output"));
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& st) {
    return mx::broadcast_to(x, mx::Shape(dims.begin(), dims.end()), st);
  }));
  return ctx.bind_output(node, 0, y);
}

// ---- Tile ------------------------------------------------------------------------

uint32_t tile_graph_roles(const NodeView& node) {
  auto repeats = node.input_info(1);
  // Repeats without type information count as computed, as do repeats of another dtype than int64.
  bool const_repeats = repeats && repeats->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 &&
                       node.is_constant_initializer(1);
  return graph_role::kForcedInQuantizedAttention | (const_repeats ? 0 : graph_role::kComputedTile);
}

ClaimDecision tile_claim(const NodeView& node) {
  if (auto d = exact_io_decline(node, "Tile", 2)) return *d;
  if (auto d = movable_data_decline(node)) return *d;
  if (node.is_const_int64(1)) return ClaimDecision::claim();
  return ClaimDecision::decline(
      "Tile: only a constant `repeats` initializer is claimed; this node's is a runtime value — "
      "stays on CPU");
}

Status tile_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto repeats, input_ints(ctx, node, 1));
  std::vector<int32_t> d = ctx.shape_of(x);
  // MLX would pad a short list with ones or add axes for a long one; ONNX
  // Runtime rejects both.
  if (repeats.size() != d.size()) {
    return fail(
        fmt::format("MLX: Tile has {} repeats for an input of rank {}", repeats.size(), d.size()));
  }
  std::vector<int> reps;
  std::vector<int32_t> out;
  // For dims [2, 3] and repeats [2, 0], out becomes [4, 0]: a repeat of 0 is allowed and empties
  // its axis.
  for (size_t i = 0; i < d.size(); ++i) {
    KORVANE_ASSIGN(int32_t rep, index_safety::shape_dim(repeats[i]));
    // Both factors fit 32 bits, so their 64-bit product cannot overflow before shape_dim tests it.
    KORVANE_ASSIGN(int32_t dim, index_safety::shape_dim(int64_t{d[i]} * rep));
    reps.push_back(rep);
    out.push_back(dim);
  }
  KORVANE_TRY(index_safety::require_allocatable(out, x.itemsize(), "Tile output"));
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) { return mx::tile(x, reps, s); }));
  return ctx.bind_output(node, 0, y);
}

// ---- Identity --------------------------------------------------------------------

ClaimDecision identity_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, {1, 1, 1, 1},
                                FixedText{"Identity expects 1 input and 1 output"})) {
    return *d;
  }
  // The kinds are read before any tensor information, so that a sequence or optional value gets
  // the text that names its kind.
  auto in = node.input_kind(0);
  auto out = node.output_kind(0);
  if (!in || !out)
    return ClaimDecision::decline("Identity: missing input or output type information");
  if (!in->is_tensor() || !out->is_tensor()) {
    return ClaimDecision::decline(fmt::format(
        "Identity: {} -> {} crosses the ORT 1.29 plugin EP boundary; sequence/optional outputs "
        "cannot be bound by KernelContext_GetOutput",
        in->word(), out->word()));
  }
  return transpose_claim(node);
}

Status identity_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  // The input array itself is bound as the output; no MLX operation is added.
  return ctx.bind_output(node, 0, x);
}

// ---- DepthToSpace and SpaceToDepth --------------------------------------------------

namespace {

// The claim steps both operators share; texts differ only by the op name.
struct BlockTexts {
  const char* op;
  // Reason given after the op name when the extents do not divide into blocks.
  const char* divisible;
};

// An empty result means that the node passed. With to_space true the checks are those of
// DepthToSpace, where channels shrink by b * b and height and width grow by b; with false they are
// those of the reverse operator.
std::optional<ClaimDecision> block_claim_decline(const NodeView& node, const BlockTexts& t,
                                                 bool to_space) {
  auto decline = [&](const std::string& what) {
    return std::optional<ClaimDecision>(ClaimDecision::decline(fmt::format("{}{}", t.op, what)));
  };
  const std::string counts = fmt::format("{} expects 1 input and 1 output", t.op);
  if (auto d = io_count_decline(node, {1, 1, 1, 1}, FixedText{counts.c_str()})) return d;
  auto in = node.input_info(0);
  auto out = node.output_info(0);
  if (!in || !out) return decline(": missing tensor type/shape info");
  if (!is_movable(in->elem_type) || out->elem_type != in->elem_type) {
    return decline(": input/output must share a movable dtype");
  }
  const auto& x = in->shape;
  // A negative extent stands for an unknown one, and the remainders and products below need real
  // values.
  if (x.size() != 4 || std::any_of(x.begin(), x.end(), [](int64_t v) { return v < 0; })) {
    return decline(": only fully-static rank-4 NCHW input is supported");
  }
  // The default of 0 makes a node without blocksize fail the range test. The upper bound keeps b *
  // b within 64 bits and the remainders below free of a zero divisor.
  int64_t b = node.int_attr("blocksize", 0);
  if (b < 1 || b > std::numeric_limits<int32_t>::max()) {
    return decline(": blocksize must be positive");
  }
  bool divisible = to_space ? x[1] % (b * b) == 0 : x[2] % b == 0 && x[3] % b == 0;
  if (!divisible) return decline(fmt::format(": {}", t.divisible));
  std::string mode = node.string_attr("mode", "DCR");
  if (mode != "DCR" && mode != "CRD") return decline(": mode must be DCR or CRD");
  // With b = 2, [1, 8, 2, 3] becomes [1, 2, 4, 6] for DepthToSpace, and SpaceToDepth leads back
  // from there. The divisions are exact because divisibility was tested above.
  std::vector<int64_t> expected =
      to_space ? std::vector<int64_t>{x[0], x[1] / (b * b), mul_sat(x[2], b), mul_sat(x[3], b)}
               : std::vector<int64_t>{x[0], mul_sat(x[1], b * b), x[2] / b, x[3] / b};
  // An unknown output extent is negative and never equals an expected one, so the output has to be
  // fully static too.
  if (out->shape != expected) {
    return decline(fmt::format(": output shape {} must equal expected {}", format_shape(out->shape),
                               format_shape(expected)));
  }
  return std::nullopt;
}

// Dims [N, C, H, W] and block size of a rank-4 input; nodes of control-flow
// bodies reach the lowering unclaimed, so nothing here is taken on trust.
struct BlockGeometry {
  int32_t n, c, h, w, b;
};

Result<BlockGeometry> block_geometry(const NodeDesc& node, const mx::array& x, bool to_space) {
  if (x.ndim() != 4) {
    return fail(fmt::format("MLX: {} expects a rank-4 input, got rank {}", node.op_type, x.ndim()));
  }
  int64_t b = node.int_attr("blocksize", 0);
  if (b < 1 || b > std::numeric_limits<int32_t>::max()) {
    return fail(fmt::format("MLX: {} blocksize {} must be positive", node.op_type, b));
  }
  // The range test above is what allows b to be narrowed. The tests below keep using the 64-bit b,
  // so that b * b does not overflow.
  BlockGeometry g{x.shape(0), x.shape(1), x.shape(2), x.shape(3), static_cast<int32_t>(b)};
  bool divisible = to_space ? g.c % (b * b) == 0 : g.h % b == 0 && g.w % b == 0;
  if (!divisible) {
    return fail(fmt::format("MLX: {} input {} does not divide into blocks of {}", node.op_type,
                            dims_text({g.n, g.c, g.h, g.w}), b));
  }
  return g;
}

// The first reshape gives the two block directions axes of their own, the transpose moves them,
// and the second reshape merges neighbouring axes into the final four. Entry i of perm names the
// axis of `six` that ends up at position i. The three lists must agree, as a wrong perm with
// matching extents would silently reorder the data.
Status rearrange(TranslationContext& ctx, const NodeDesc& node, const mx::array& x,
                 const std::vector<int32_t>& six, const std::vector<int32_t>& perm,
                 const std::vector<int32_t>& four) {
  KORVANE_ASSIGN(auto a, ctx.reshape(x, six));
  KORVANE_ASSIGN(auto t, ctx.transpose(a, perm));
  KORVANE_ASSIGN(auto r, ctx.reshape(t, four));
  KORVANE_ASSIGN(auto y, ctx.contiguous(r));
  return ctx.bind_output(node, 0, y);
}

}  // namespace

ClaimDecision depth_to_space_claim(const NodeView& node) {
  if (auto d = block_claim_decline(
          node, {"DepthToSpace", "channel extent must be divisible by blocksize squared"}, true)) {
    return *d;
  }
  return ClaimDecision::claim();
}

Status depth_to_space_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto g, block_geometry(node, x, true));
  // The division leaves no remainder, because block_geometry was asked for the to_space check.
  int32_t b = g.b, c = static_cast<int32_t>(g.c / (int64_t{b} * b));
  // H * b and W * b can exceed 32 bits only when the array is empty.
  KORVANE_ASSIGN(int32_t h, index_safety::shape_dim(int64_t{g.h} * b));
  KORVANE_ASSIGN(int32_t w, index_safety::shape_dim(int64_t{g.w} * b));
  std::vector<int32_t> four = {g.n, c, h, w};
  // CRD splits the channels as [c, b, b], so with 8 channels and b = 2 output channel 0 is built
  // from input channels 0, 1, 2 and 3. The perm yields [n, c, h, b, w, b], and the last reshape
  // joins each spatial axis with the block axis behind it.
  if (node.string_attr("mode", "DCR") == "CRD") {
    return rearrange(ctx, node, x, {g.n, c, b, b, g.h, g.w}, {0, 1, 4, 2, 5, 3}, four);
  }
  // DCR splits the channels as [b, b, c] and reaches the same [n, c, h, b, w, b] order. With 8
  // channels and b = 2, output channel 0 is built from input channels 0, 2, 4 and 6.
  return rearrange(ctx, node, x, {g.n, b, b, c, g.h, g.w}, {0, 3, 4, 1, 5, 2}, four);
}

ClaimDecision space_to_depth_claim(const NodeView& node) {
  if (auto d = block_claim_decline(
          node, {"SpaceToDepth", "spatial extents must be divisible by blocksize"}, false)) {
    return *d;
  }
  return ClaimDecision::claim();
}

Status space_to_depth_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto g, block_geometry(node, x, false));
  int32_t b = g.b;
  std::string mode = node.string_attr("mode", "DCR");
  std::vector<int32_t> perm;
  if (mode == "DCR") {
    // The input is split as [n, c, h/b, b, w/b, b]; this order gives [n, b, b, c, h/b, w/b], which
    // undoes the DCR order of DepthToSpace.
    perm = {0, 3, 5, 1, 2, 4};
  } else if (mode == "CRD") {
    // Here the block axes go behind the channels, as [n, c, b, b, h/b, w/b], which undoes the CRD
    // order.
    perm = {0, 1, 3, 5, 2, 4};
  } else {
    return fail(fmt::format("SpaceToDepth: mode must be DCR or CRD, got {}",
                            quoted_text(mode, NulEscape::Zero)));
  }
  // C * b * b can exceed 32 bits only when the array is empty.
  KORVANE_ASSIGN(int32_t c, index_safety::shape_dim(mul_sat(g.c, int64_t{b} * b)));
  // For dims [1, 2, 4, 6] and b = 2 the six axes are [1, 2, 2, 2, 3, 2] and the result is [1, 8,
  // 2, 3].
  return rearrange(ctx, node, x, {g.n, g.c, g.h / b, b, g.w / b, b}, perm,
                   {g.n, c, g.h / b, g.w / b});
}

}  // namespace korvane_ep::shape
