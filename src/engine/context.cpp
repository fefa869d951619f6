/*
 * Turns a plan's tensors into MLX arrays and gives the node lowerings the ops they build results
 * with. A value is resolved by name: from this call's map, from the kernel's inputs, or from the
 * plan's cache. Ops build a lazy graph, so pending sizes are held against a memory budget before
 * an evaluation starts. Arrays derived from trace inputs, or lying in borrowed input memory,
 * belong to one call and must stay out of the plan's cache. Host data passes checks on type, dims
 * and pointer before MLX reads it.
 */
#include "engine/context.h"
#include "lib/int_range.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "bindings/element_types.h"
#include "logging/logger.h"
#include "ops/kernels/elementwise.h"
#include "trace/tracer.h"

namespace korvane_ep {
namespace {

mx::Shape to_shape(const std::vector<int32_t>& s) { return mx::Shape(s.begin(), s.end()); }

// ONNX dims to MLX's 32-bit dims; the first one out of range fails.
Result<std::vector<int32_t>> dims_to_i32(const std::vector<int64_t>& dims) {
  std::vector<int32_t> out;
  out.reserve(dims.size());
  for (int64_t d : dims) {
    // 2147483647 is the largest dim accepted; a negative one fails here too, so later code can
    // multiply the dims as unsigned.
    if (d < 0 || d > std::numeric_limits<int32_t>::max()) {
      return fail(fmt::format("MLX: dimension {} does not fit MLX's i32 shape range", d));
    }
    out.push_back(static_cast<int32_t>(d));
  }
  return out;
}

// Element count of a shape, or none when it overflows 64 bits.
std::optional<uint64_t> element_count_of(const std::vector<int32_t>& dims) {
  // Starting from 1 gives a rank-0 shape one element.
  uint64_t n = 1;
  for (int32_t d : dims) {
    uint64_t ud = static_cast<uint64_t>(d);
    // The division tests for overflow before multiplying; a zero dim skips it, as it would divide
    // by zero and cannot overflow.
    if (ud != 0 && n > std::numeric_limits<uint64_t>::max() / ud) return std::nullopt;
    n *= ud;
  }
  return n;
}

const char* dtype_name(mx::Dtype dt) {
  const ElementType* t = element_type_of(dt);
  return t != nullptr ? t->mlx_name : "unknown";
}

// The evaluated array's bytes lie in one of the spans (inputs read in place).
bool in_spans(const std::vector<std::pair<const uint8_t*, size_t>>& spans, const mx::array& a) {
  // Asking a pending array for its data pointer is not valid, so availability is tested before the
  // pointer is read.
  if (spans.empty() || a.size() == 0 || !a.is_available()) return false;
  const uint8_t* p = a.data<uint8_t>();
  return std::any_of(spans.begin(), spans.end(),
                     [&](const auto& s) { return p >= s.first && p < s.first + s.second; });
}

std::string shape_text(const mx::array& a) {
  return fmt::format("[{}]", fmt::join(a.shape(), ", "));
}

}  // namespace

namespace detail {
// The reason goes to note_failure_reason as well as the log, so it is recorded even when Debug
// lines are off.
void log_mlx_failure(const char* failure_text, const char* what) {
  logging::debug("{}: {}", failure_text, what);
  mlx::note_failure_reason(what);
}
}  // namespace detail

// Gives 0, ONNX's undefined type, both for a dtype without a table row and for one that is not
// movable.
int32_t onnx_type_of(mx::Dtype dt) {
  const ElementType* t = element_type_of(dt);
  return t != nullptr && t->movable ? t->onnx : 0;
}

// Only types whose bytes MLX reads with the same width are wrapped: STRING
// holds pointers, complex, float8 and 4-bit types would be read with a wrong
// width past the buffer's end.
namespace {

// The checks every host tensor passes before MLX sees its bytes; the element
// count when it has elements, 0 when it has none.
Result<uint64_t> checked_host_tensor(const std::string& what, const std::vector<int64_t>& dims,
                                     const void* data, int32_t elem_type,
                                     std::vector<int32_t>& shape) {
  if (fixed_width_bytes(elem_type) == 0) {
    return fail(fmt::format("MLX: {} has element type {}, which MLX cannot hold", what, elem_type));
  }
  // shape is filled here for the caller, which reuses the converted dims to build the array.
  KORVANE_ASSIGN(shape, dims_to_i32(dims));
  auto count = element_count_of(shape);
  if (!count) return fail(fmt::format("MLX: {} has too many elements", what));
  // A null pointer is accepted only for an empty tensor, whose bytes are never read.
  if (*count != 0 && data == nullptr) {
    return fail(fmt::format("MLX: {} has {} elements but no data", what, *count));
  }
  return *count;
}

}  // namespace

Result<mx::array> wrap_host_tensor(const std::string& what, const std::vector<int64_t>& dims,
                                   const void* data, int32_t elem_type) {
  std::vector<int32_t> shape;
  KORVANE_ASSIGN(uint64_t count, checked_host_tensor(what, dims, data, elem_type, shape));
  mx::Dtype dt = mlx_dtype_from_onnx(elem_type);
  // An empty tensor keeps its shape, such as {2, 0, 4}, without touching data, which may be null
  // here.
  if (count == 0) return mlx_call("mlx op failed", [&] { return mx::zeros(to_shape(shape), dt); });
  return mlx_call("mlx op failed",
                  [&] { return mlx::Array::from_data_managed(data, shape, dt).get(); });
}

TranslationContext::TranslationContext(Plan& plan, const OrtApi* api, OrtKernelContext* kctx,
                                       mx::Stream stream, std::optional<uint64_t> budget)
    : plan_(plan), api_(api), kctx_(kctx), stream_(stream) {
  // The flag is read once, so turning tracing on later does not affect a context that already
  // exists.
  tracing_ = trace::MlxTracer::global().tracing();
  budget_ = budget ? *budget : memory_budget();
}

// ---- Memory budget ------------------------------------------------------------

Status TranslationContext::budget_failure(const NodeDesc* node, uint64_t added,
                                          uint64_t run) const {
  return fail(fmt::format(
      "MLX: {} exceeds the memory budget: its arrays need {}, the run's {}, over the budget of {} "
      "({})",
      node != nullptr ? node_label(*node) : std::string("the fused subgraph"), byte_text(added),
      byte_text(run), byte_text(budget_), kMemoryBudgetSwitch));
}

// Adds the roots' pending bytes to the current node's tally, which later failure messages quote.
// The test is a lower bound, not the total: under a budget of 4 GB, three arrays of 2 GB pass here
// and one of 5 GB fails. What must be live together is checked by admit_evaluation.
Status TranslationContext::admit(const std::vector<mx::array>& roots) {
  uint64_t added = sizer_.add(roots, node_);
  added_[node_] = saturating_add(added_[node_], added);
  // The run needs at least its largest array at once.
  if (sizer_.largest() <= budget_) return success();
  return budget_failure(node_, added_[node_], sizer_.largest());
}

// mark is an earlier size of keep_: with mark 4 and six arrays kept, those at 4 and 5 are
// admitted. Nothing kept since then is a success.
Status TranslationContext::admit_kept_since(size_t mark) {
  if (mark >= keep_.size()) return success();
  return admit(
      std::vector<mx::array>(keep_.begin() + static_cast<std::ptrdiff_t>(mark), keep_.end()));
}

Status TranslationContext::admit_evaluation(const PendingSizer& sizer,
                                            const std::vector<mx::array>& roots) {
  // The peak replaces the largest-array bound with what evaluating these roots holds at once, and
  // crossing tells which node to name in the failure.
  PendingSizer::Peak peak = sizer.peak(roots, budget_);
  if (peak.bytes <= budget_) return success();
  auto node = static_cast<const NodeDesc*>(peak.crossing);
  // A node that admitted nothing under its own name has no entry and is reported with 0 added
  // bytes.
  auto it = added_.find(node);
  return budget_failure(node, it == added_.end() ? 0 : it->second, peak.bytes);
}

// Runs both checks, for arrays about to be evaluated at once. The second uses a fresh sizer fed
// with these roots alone, so the peak is worked out for this evaluation and not for everything the
// context has admitted.
Status TranslationContext::admit_now(const std::vector<mx::array>& roots) {
  KORVANE_TRY(admit(roots));
  PendingSizer sizer;
  sizer.add(roots, node_);
  return admit_evaluation(sizer, roots);
}

Status TranslationContext::evaluate(mlx::VectorArray& list) {
  // The budget is checked before MLX is asked to evaluate, so a refused list allocates nothing for
  // its results.
  KORVANE_TRY(admit_now(list.items()));
  Status st = mlx::eval(list);
  // Sizes are dropped whether or not the evaluation succeeded, and its status is returned
  // afterwards.
  forget_sizes();
  return st;
}

// ---- Value map and ownership ------------------------------------------------

Result<mx::array> TranslationContext::wrap_host(const std::string& what,
                                                const std::vector<int64_t>& dims, const void* data,
                                                int32_t elem_type) {
  return wrap_host_tensor(what, dims, data, elem_type);
}

// Tries to read the kernel's buffer in place and falls back to wrap_host when the tensor is empty
// or borrow_array gives nothing. The checks run first because borrowing reads the same bytes under
// the same dtype.
Result<mx::array> TranslationContext::borrow_input(const std::string& name, const KernelInput& in) {
  std::string what = fmt::format("input {}", name);
  std::vector<int32_t> shape;
  KORVANE_ASSIGN(uint64_t count, checked_host_tensor(what, in.dims, in.data, in.elem_type, shape));
  if (count != 0) {
    mx::Dtype dt = mlx_dtype_from_onnx(in.elem_type);
    KORVANE_ASSIGN(std::optional<mx::array> borrowed, mlx_call("mlx op failed", [&] {
                     return borrow_array(in.data, to_shape(shape), dt);
                   }));
    if (borrowed) {
      // The span is remembered so that cache_astype and cache_put can recognise results still
      // lying in this call's input memory.
      borrowed_.emplace_back(static_cast<const uint8_t*>(in.data), borrowed->nbytes());
      return *std::move(borrowed);
    }
  }
  return wrap_host(what, in.dims, in.data, in.elem_type);
}

// Finds or makes the array for a tensor reference. Intermediates must have been bound by an
// earlier node, so nodes have to be translated in an order that puts producers first. Graph inputs
// are read on first use, and initializers are looked for in ever costlier places: the prebuilt
// array, the plan's cache, then the raw bytes.
Result<mx::array> TranslationContext::resolve(const TensorRef& t) {
  switch (t.kind) {
    case TensorKind::Intermediate: {
      const mx::array* a = lookup(t.name);
      if (a == nullptr) return fail(fmt::format("MLX: missing intermediate {}", t.name));
      return *a;
    }
    case TensorKind::Absent:
      return fail("MLX: absent input");
    case TensorKind::GraphInput: {
      if (const mx::array* a = lookup(t.name)) return *a;
      KORVANE_ASSIGN(auto in, read_ctx_input(t.ort_index));
      KORVANE_ASSIGN(auto a, borrow_inputs_ ? borrow_input(t.name, in)
                                            : wrap_host(fmt::format("input {}", t.name), in.dims,
                                                        in.data, in.elem_type));
      keep(a);
      // Binding the name makes the next resolve of this input return at the lookup above.
      bind(t.name, a);
      return a;
    }
    case TensorKind::Initializer: {
      if (!t.init) return fail(fmt::format("MLX: initializer {} has no data", t.name));
      const InitData& init = *t.init;
      // Built at Compile: the initializer's one copy.
      if (init.array) return *init.array;
      std::string key = initializer_cache_key(t.name, init);
      if (const mx::array* a = plan_.cache_find(key)) return *a;
      // The bytes behind the pointer hold element_count elements; dims that
      // claim more would read past them.
      KORVANE_ASSIGN(auto shape, dims_to_i32(init.dims));
      auto count = element_count_of(shape);
      // With dims {2, 3} the count is 6, so an initializer stating 4 elements fails instead of
      // being read two elements too far.
      if (!count || *count != init.element_count) {
        return fail(fmt::format("MLX: initializer {} has {} elements but its shape needs more",
                                t.name, init.element_count));
      }
      KORVANE_ASSIGN(auto a, wrap_host(fmt::format("initializer {}", t.name), init.dims, init.data,
                                       init.elem_type));
      // Stored in the plan, not in this context, so the next call finds it by key and skips the
      // wrapping.
      return plan_.cache_store(std::move(key), std::move(a));
    }
  }
  return fail("MLX: absent input");
}

// Binds a name or replaces what it was bound to. The insert is written out because mx::array has
// no default constructor, which operator[] on the map would need.
void TranslationContext::bind(const std::string& name, const mx::array& a) {
  auto it = values_.find(name);
  if (it != values_.end()) {
    it->second = a;
  } else {
    values_.emplace(name, a);
  }
}

// Fails for a position the node does not have; an input present in the list but marked absent
// fails inside resolve.
Result<mx::array> TranslationContext::input(const NodeDesc& node, size_t i) {
  const TensorRef* t = node.input(i);
  if (t == nullptr) return fail(fmt::format("MLX: {} has no input {}", node.op_type, i));
  return resolve(*t);
}

Status TranslationContext::bind_output(const NodeDesc& node, size_t i, const mx::array& a) {
  const OutRef* o = node.output(i);
  if (o == nullptr) return fail(fmt::format("MLX: {} has no output {}", node.op_type, i));
  bind(o->name, a);
  return success();
}

// Reads the type the graph declares for the output, so it can be asked before the output is
// computed or bound.
Result<mx::Dtype> TranslationContext::output_dtype(const NodeDesc& node, size_t i) const {
  const OutRef* o = node.output(i);
  if (o == nullptr) return fail(fmt::format("MLX: {} has no output {}", node.op_type, i));
  // Tested before the conversion, so that mlx_dtype_from_onnx is asked only about movable types.
  if (!is_movable(o->elem_type)) {
    return fail(fmt::format("MLX: {} output {} has element type {}, which MLX cannot hold",
                            node.op_type, i, o->elem_type));
  }
  return mlx_dtype_from_onnx(o->elem_type);
}

// The pointer leads into the value map: copy the array before binding or unbinding names.
const mx::array* TranslationContext::lookup(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

void TranslationContext::unbind(const std::string& name) { values_.erase(name); }

// Copying an mx::array shares its data, so the kept entry and the returned one are the same array.
mx::array TranslationContext::keep(mx::array a) {
  keep_.push_back(a);
  return a;
}

// Gives one cast per source array and target type within this context, so two nodes that cast the
// same array to float16 share the result.
Result<mx::array> TranslationContext::astype_once(const mx::array& a, mx::Dtype dt) {
  CastKey key{reinterpret_cast<const void*>(a.id()), static_cast<int>(dt.val())};
  auto it = cast_cache_.find(key);
  if (it != cast_cache_.end()) return it->second.cast;
  KORVANE_ASSIGN(auto out, astype(a, dt));
  // The entry holds the source as well as the cast: the key is the source's id, which another
  // array could take over once the source is freed.
  cast_cache_.emplace(key, CastEntry{a, out});
  return out;
}

// Casts a plan constant once and keeps the evaluated result for later calls. A hit is returned
// without looking at a or dt, so the key must identify both the source and the target type.
Result<mx::array> TranslationContext::cache_astype(std::string key, const mx::array& a,
                                                   mx::Dtype dt) {
  if (const mx::array* hit = plan_.cache_find(key)) return *hit;
  // A cast of a traced value changes with every call: it stays with this
  // context.
  if (a.is_tracer()) return astype(a, dt);
  KORVANE_ASSIGN(auto out,
                 mlx_call("mlx_astype failed", [&] { return mx::astype(a, dt, stream_); }));
  // A cast over the budget fails the caller here, while cache_put returns its array uncached in
  // the same case.
  KORVANE_TRY(admit_now({out}));
  mlx::VectorArray one;
  one.append(out);
  // Not cached: the failure resurfaces at the run's own evaluation.
  if (!mlx::eval(one).ok()) return keep(std::move(out));
  forget_sizes();
  // Nor is a view of this call's input bytes.
  if (in_spans(borrowed_, out)) return keep(std::move(out));
  return plan_.cache_store(std::move(key), std::move(out));
}

// Offers an array to the plan's cache and returns an array usable in either case. Whatever cannot
// be cached is kept by this context instead, so a refusal costs later calls the work again but
// does not fail this one.
mx::array TranslationContext::cache_put(std::string key, mx::array a) {
  // A value derived from trace inputs is never a constant of the plan.
  if (a.is_tracer()) return keep(std::move(a));
  // A constant holds its bytes: a pending graph would be traced into every
  // compiled function that reads it, primitives that cannot replay included.
  if (a.has_primitive() && !a.is_available()) {
    // The budget failure is not passed on here: the array stays pending and uncached.
    if (!admit_now({a}).ok()) return keep(std::move(a));
    mlx::VectorArray one;
    one.append(a);
    // Not cached: the failure resurfaces at the run's own evaluation.
    if (!mlx::eval(one).ok()) return keep(std::move(a));
    forget_sizes();
  }
  // Nor is a view of this call's input bytes.
  if (in_spans(borrowed_, a)) return keep(std::move(a));
  return plan_.cache_store(std::move(key), std::move(a));
}

// ---- Lowering-path note -------------------------------------------------------

void TranslationContext::mark_fast(const char* kernel) {
  // There is one note, so a later mark replaces an earlier one; without tracing nothing is stored.
  if (tracing_) note_ = trace::PathNote::fast(kernel);
}

void TranslationContext::mark_composed(std::string why) {
  if (tracing_) note_ = trace::PathNote::composed(std::move(why));
}

void TranslationContext::trace_node(const NodeDesc& node, std::optional<Clock::time_point> start) {
  // A missing start means the caller did not time this node, so there is nothing to record.
  if (!start || !tracing_) return;
  std::vector<std::string> out_shapes, in_shapes;
  std::string dtype;
  uint64_t elements = 0, bytes = 0;
  for (const auto& o : node.outputs) {
    if (o.name.empty()) continue;
    const mx::array* a = lookup(o.name);
    // Outputs without a name or not bound are left out, so the shape list can be shorter than the
    // node's output list.
    if (a == nullptr) continue;
    out_shapes.push_back(shape_text(*a));
    // dtype ends up as the last bound output's, while the counts are summed: a float32 {2, 3} and
    // an int64 {4} give 10 elements and 56 bytes, labelled with the int64 name.
    dtype = dtype_name(a->dtype());
    elements += a->size();
    bytes += a->nbytes();
  }
  for (const auto& in : node.inputs) {
    if (in.name.empty()) continue;
    const mx::array* a = lookup(in.name);
    if (a != nullptr) in_shapes.push_back(shape_text(*a));
  }
  // MLX is lazy, so this span covers building the node's graph, and computing it only where the
  // lowering forced an evaluation.
  auto elapsed = Clock::now() - *start;
  trace::MlxTracer::global().record_op_meta(
      node, *start, elapsed, fmt::format("{}", fmt::join(out_shapes, ";")),
      fmt::format("{}", fmt::join(in_shapes, ";")), dtype, elements, bytes);
}

// ---- The emit family -------------------------------------------------------------

Result<mx::array> TranslationContext::add(const mx::array& a, const mx::array& b) {
  // The named ops from here on pass a lambda that builds one MLX op on the stream it is handed;
  // emit_as also takes the text for a failure.
  return emit_as("mlx binary op failed", [&](const mx::Stream& s) { return mx::add(a, b, s); });
}

Result<mx::array> TranslationContext::sub(const mx::array& a, const mx::array& b) {
  return emit_as("mlx binary op failed",
                 [&](const mx::Stream& s) { return mx::subtract(a, b, s); });
}

Result<mx::array> TranslationContext::mul(const mx::array& a, const mx::array& b) {
  return emit_as("mlx binary op failed",
                 [&](const mx::Stream& s) { return mx::multiply(a, b, s); });
}

Result<mx::array> TranslationContext::less_equal(const mx::array& a, const mx::array& b) {
  return emit_as("mlx binary op failed",
                 [&](const mx::Stream& s) { return mx::less_equal(a, b, s); });
}

// Takes the MLX function itself, so ops with the same signature need no method of their own.
Result<mx::array> TranslationContext::binary(BinaryFn fn, const mx::array& a, const mx::array& b) {
  return emit_as("mlx binary op failed", [&](const mx::Stream& s) { return fn(a, b, s); });
}

Result<mx::array> TranslationContext::unary(UnaryFn fn, const mx::array& a) {
  return emit_as("mlx unary op failed", [&](const mx::Stream& s) { return fn(a, s); });
}

Result<mx::array> TranslationContext::astype(const mx::array& a, mx::Dtype dt) {
  return emit_as("mlx_astype failed", [&](const mx::Stream& s) { return mx::astype(a, dt, s); });
}

Result<mx::array> TranslationContext::reshape(const mx::array& a,
                                              const std::vector<int32_t>& shape) {
  // MLX works out a single -1 in the shape: 12 elements reshaped to {3, -1} become {3, 4}.
  return emit([&](const mx::Stream& s) { return mx::reshape(a, to_shape(shape), s); });
}

Result<mx::array> TranslationContext::transpose(const mx::array& a,
                                                const std::vector<int32_t>& perm) {
  return emit([&](const mx::Stream& s) {
    // perm lists the source axis for each result axis: {0, 2, 1} turns {2, 3, 4} into {2, 4, 3}.
    return mx::transpose(a, std::vector<int>(perm.begin(), perm.end()), s);
  });
}

// start and stop need one entry per axis, stop is exclusive and the stride is 1: {0, 2} to {2, 5}
// on a {2, 6} array gives {2, 3}.
Result<mx::array> TranslationContext::slice(const mx::array& a, const std::vector<int32_t>& start,
                                            const std::vector<int32_t>& stop) {
  return emit([&](const mx::Stream& s) {
    return mx::slice(a, to_shape(start), to_shape(stop), mx::Shape(start.size(), 1), s);
  });
}

// The result is a new array value with the region replaced; src still reads as before, so callers
// must bind or use what is returned.
Result<mx::array> TranslationContext::slice_update(const mx::array& src, const mx::array& update,
                                                   const std::vector<int32_t>& start,
                                                   const std::vector<int32_t>& stop) {
  return emit([&](const mx::Stream& s) {
    return mx::slice_update(src, update, to_shape(start), to_shape(stop),
                            mx::Shape(start.size(), 1), s);
  });
}

// The position is an array and not a host number, so a compiled function can replay the write at
// another place. The extent written comes from update: with axes {2}, start [5] and an update one
// long on axis 2, index 5 is replaced.
Result<mx::array> TranslationContext::slice_update_dynamic(const mx::array& src,
                                                           const mx::array& update,
                                                           const mx::array& start,
                                                           const std::vector<int32_t>& axes) {
  return emit([&](const mx::Stream& s) {
    return mx::slice_update(src, update, start, std::vector<int>(axes.begin(), axes.end()), s);
  });
}

Result<mx::array> TranslationContext::concat2(const mx::array& a, const mx::array& b,
                                              int32_t axis) {
  return emit([&](const mx::Stream& s) { return mx::concatenate({a, b}, axis, s); });
}

Result<mx::array> TranslationContext::rms_norm(const mx::array& x, const mx::array& w, float eps) {
  return emit([&](const mx::Stream& s) { return mx::fast::rms_norm(x, w, eps, s); });
}

Result<mx::array> TranslationContext::stack(const std::vector<mx::array>& arrays, int32_t axis) {
  // Adds a new axis, unlike concat2, which lengthens an existing one: two {3, 4} arrays stacked on
  // axis 0 give {2, 3, 4}.
  return emit([&](const mx::Stream& s) { return mx::stack(arrays, axis, s); });
}

Result<mx::array> TranslationContext::where_(const mx::array& cond, const mx::array& a,
                                             const mx::array& b) {
  return emit([&](const mx::Stream& s) { return mx::where(cond, a, b, s); });
}

Result<mx::array> TranslationContext::matmul(const mx::array& a, const mx::array& b) {
  return emit([&](const mx::Stream& s) { return mx::matmul(a, b, s); });
}

Result<mx::array> TranslationContext::zeros(const std::vector<int32_t>& shape, mx::Dtype dt) {
  return emit([&](const mx::Stream& s) { return mx::zeros(to_shape(shape), dt, s); });
}

Result<mx::array> TranslationContext::zeros_like(const mx::array& a) {
  return emit_as("mlx_zeros_like failed",
                 [&](const mx::Stream& s) { return mx::zeros_like(a, s); });
}

Result<mx::array> TranslationContext::arange(double start, double stop, double step, mx::Dtype dt) {
  // stop is exclusive: 0 to 5 by 2 gives 0, 2, 4.
  return emit([&](const mx::Stream& s) { return mx::arange(start, stop, step, dt, s); });
}

Result<mx::array> TranslationContext::cumsum(const mx::array& a, int32_t axis, bool reverse,
                                             bool inclusive) {
  // For [1, 2, 3] the inclusive sums are 1, 3, 6 and the exclusive ones 0, 1, 3; reverse with
  // inclusive gives 6, 5, 3.
  return emit([&](const mx::Stream& s) { return mx::cumsum(a, axis, reverse, inclusive, s); });
}

Result<mx::array> TranslationContext::cumprod(const mx::array& a, int32_t axis, bool reverse,
                                              bool inclusive) {
  // Exclusive products start from 1: [2, 3, 4] gives 1, 2, 6.
  return emit([&](const mx::Stream& s) { return mx::cumprod(a, axis, reverse, inclusive, s); });
}

Result<mx::array> TranslationContext::squeeze(const mx::array& a, int32_t axis) {
  // The axis must have extent 1, otherwise MLX throws.
  return emit([&](const mx::Stream& s) { return mx::squeeze(a, axis, s); });
}

Result<mx::array> TranslationContext::expand_dims(const mx::array& a, int32_t axis) {
  return emit([&](const mx::Stream& s) { return mx::expand_dims(a, axis, s); });
}

Result<mx::array> TranslationContext::contiguous(const mx::array& a) {
  return emit([&](const mx::Stream& s) { return kernels::row_major(a, s); });
}

Result<mx::array> TranslationContext::softmax_axis(const mx::array& a, int32_t axis) {
  // Precise mode has MLX work on narrow types such as float16 at a higher precision; it is turned
  // off for float64.
  bool precise = a.dtype() != mx::float64;
  return emit_as("mlx_softmax_axis failed",
                 [&](const mx::Stream& s) { return mx::softmax(a, axis, precise, s); });
}

mx::array TranslationContext::scalar_f32(float v) { return keep(mx::array(v, mx::float32)); }

mx::array TranslationContext::scalar_i32(int32_t v) { return keep(mx::array(v, mx::int32)); }

mx::array TranslationContext::scalar_f64(double v) {
  // The empty shape makes a rank-0 array, which broadcasts against an operand of any shape.
  mx::array a = mlx::Array::from_data(&v, {}, mx::float64).get();
  return keep(std::move(a));
}

mx::array TranslationContext::scalar_i64(int64_t v) {
  // Built as int64 from the start, so values beyond the int32 range are kept exactly.
  mx::array a = mlx::Array::from_data(&v, {}, mx::int64).get();
  return keep(std::move(a));
}

mx::array TranslationContext::scalar_complex(float re, float im) {
  return keep(mx::array(mx::complex64_t{re, im}));
}

// Checks shape and pointer before building an array from host values. It trusts the caller that
// data holds as many elements as the shape states, which from_host_i64 verifies against its list.
Result<mx::array> TranslationContext::from_host(const void* data, const std::vector<int32_t>& shape,
                                                mx::Dtype dt) {
  auto count = element_count_of(shape);
  // A negative dim became a huge unsigned factor in the count above, so it is refused before the
  // count is used.
  for (int32_t d : shape) {
    if (d < 0) return fail("mlx op failed");
  }
  if (!count) return fail("mlx op failed");
  // Empty shapes are handled before the null test because an empty list may well have a null data
  // pointer.
  if (*count == 0) return zeros(shape, dt);
  if (data == nullptr) return fail("mlx op failed");
  KORVANE_ASSIGN(auto a, mlx_call("mlx op failed",
                                  [&] { return mlx::Array::from_data(data, shape, dt).get(); }));
  return keep(std::move(a));
}

Result<mx::array> TranslationContext::from_host_i64(const std::vector<int64_t>& values,
                                                    const std::vector<int32_t>& shape) {
  auto count = element_count_of(shape);
  // Never read past the caller's list.
  if (!count || *count > values.size()) return fail("mlx op failed");
  return from_host(values.data(), shape, mx::int64);
}

}  // namespace korvane_ep
