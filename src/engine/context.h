// The translation context every lowering works through while one plan is
// translated into MLX operations (one eager Compute or one compiled trace).
//
// Lowering contract: a translate operation gets input slot i with
// `input(node, i)`, which resolves the slot's TensorRef (`resolve`; optional
// inputs tested by kind, graph inputs with `ctx_input_is_present`), reads
// small parameter tensors with `raw_host` / `read_ints` / `read_ints_eval` /
// `read_scalar_i64`, builds results with the operations below (`emit` for any
// single MLX call without a named wrapper), publishes output slot i with
// `bind_output(node, i, a)`, which binds it under the slot's OutRef name
// (`bind`), and returns success or the first failure text. Arrays returned here stay valid until the context ends
// (cache operations: until the plan ends); lowerings never need to free
// anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/mlx.h"
#include "bindings/ort_api.h"
#include "engine/memory_budget.h"
#include "engine/plan.h"
#include "lib/result.h"
#include "trace/tracer.h"

namespace korvane_ep {

// A kernel-context input as a host view; does not own the memory.
struct KernelInput {
  std::vector<int64_t> dims;
  const void* data = nullptr;  // may be null for an empty tensor
  int32_t elem_type = 0;
};

// Reads kernel input `index` (dims, read-only data, element type).
Result<KernelInput> read_ctx_input_raw(const OrtApi* api, const OrtKernelContext* kctx,
                                       size_t index);

// Host view of a graph input or initializer; points into ONNX Runtime's
// buffer or the initializer's bytes.
struct RawHost {
  std::vector<int64_t> dims;
  const void* data = nullptr;  // may be null for an empty tensor
  uint64_t element_count = 0;
  int32_t elem_type = 0;
};

// The first element of an INT32 or INT64 host tensor, widened to 64 bits;
// none for another element type or when it holds no element.
std::optional<int64_t> first_int(const RawHost& raw);

// An output that extends an input buffer by `count` rows from `start` along
// `axis`.
struct DeltaWrite {
  size_t axis = 2;
  int64_t start = 0;
  int64_t count = 0;
  const void* past = nullptr;  // the input's buffer; null when unreadable
};

// Copies an evaluated contiguous array into output `out.ort_index`: whole, or
// only the new rows when ONNX Runtime handed the input buffer back as the output.
Status copy_out_raw_delta(const OrtApi* api, OrtKernelContext* kctx, const OutRef& out,
                          const mx::array& a, const DeltaWrite* delta);

// An MLX array over an ONNX tensor's host bytes (a copy on MLX's CPU backend);
// fails for element types MLX cannot hold, dims beyond MLX's 32-bit range
// and elements without data. `what` names the tensor in the failure text.
Result<mx::array> wrap_host_tensor(const std::string& what, const std::vector<int64_t>& dims,
                                   const void* data, int32_t elem_type);

// The ONNX element type an MLX array of this dtype is copied out as; 0 for
// types without an ONNX counterpart here.
int32_t onnx_type_of(mx::Dtype dt);

// The narrow path to MLX: runs one MLX call, turning any exception into the
// failure text.
template <typename F>
auto mlx_call(const char* failure_text, F&& f) -> Result<std::decay_t<std::invoke_result_t<F&>>>;

class TranslationContext {
 public:
  using Clock = std::chrono::steady_clock;

  // `budget` is the memory budget when the caller read it already.
  TranslationContext(Plan& plan, const OrtApi* api, OrtKernelContext* kctx, mx::Stream stream,
                     std::optional<uint64_t> budget = std::nullopt);
  TranslationContext(const TranslationContext&) = delete;
  TranslationContext& operator=(const TranslationContext&) = delete;

  // ---- Read access -------------------------------------------------------
  Plan& plan() { return plan_; }
  const Plan& plan() const { return plan_; }
  const OrtApi* api() const { return api_; }
  OrtKernelContext* kctx() const { return kctx_; }
  const mx::Stream& stream() const { return stream_; }

  // How the context runs inside a compiled trace; all false in an eager run.
  struct TraceMode {
    bool compiled = false;  // inside an MLX compile trace
    bool shape_specialized = false;  // the trace is specialised to the current shapes
    bool general = false;  // the general path: data-dependent values stay off the host
  };
  void set_trace_mode(TraceMode mode) { mode_ = mode; }
  bool in_compiled_trace() const { return mode_.compiled; }
  bool shape_specialized_trace() const { return mode_.shape_specialized; }
  bool general_trace() const { return mode_.general; }
  // Trace collection; from the tracer when the context is made.
  bool tracing() const { return tracing_; }
  void set_tracing(bool on) { tracing_ = on; }
  // The state a compiled language-model trace shares with its family's
  // lowerings; null outside such a trace. The context never reads it.
  StepTrace* step_trace() const { return step_trace_; }
  void set_step_trace(StepTrace* step) { step_trace_ = step; }

  // ---- Value map and ownership ------------------------------------------
  // The array of a node input, by the input's kind.
  Result<mx::array> resolve(const TensorRef& t);
  // Publishes an array under a name, replacing an earlier binding.
  void bind(const std::string& name, const mx::array& a);
  // Checked slot access for lowerings: input slot i resolved ("MLX: {op} has
  // no input {i}" beyond the node's inputs), output slot i bound ("MLX: {op}
  // has no output {i}").
  Result<mx::array> input(const NodeDesc& node, size_t i);
  Status bind_output(const NodeDesc& node, size_t i, const mx::array& a);
  // Output slot i's declared element type as an MLX type; a type MLX cannot
  // hold fails ("MLX: {op} output {i} has element type {t}, ...").
  Result<mx::Dtype> output_dtype(const NodeDesc& node, size_t i) const;
  // The array bound to a name, or null.
  const mx::array* lookup(const std::string& name) const;
  // Removes a binding (body runs restore outer scopes with it).
  void unbind(const std::string& name);
  // Hands an array made directly through MLX to the keep-alive list.
  mx::array keep(mx::array a);
  size_t keep_count() const { return keep_.size(); }

  // A cast remembered for the rest of this context.
  Result<mx::array> astype_once(const mx::array& a, mx::Dtype dt);
  // A cast kept (evaluated) in the plan's constant cache under key.
  Result<mx::array> cache_astype(std::string key, const mx::array& a, mx::Dtype dt);
  // Stores an array in the plan's constant cache (the plan owns it).
  mx::array cache_put(std::string key, mx::array a);
  // The plan's cached array under key, or null.
  const mx::array* cache_get(const std::string& key) const { return plan_.cache_find(key); }

  // ---- Memory budget ----------------------------------------------------------
  // Sizes the arrays reachable from roots that are not materialised yet (each
  // array once per context, tagged with the node being translated) and fails
  // when one of them alone exceeds the budget, naming the node and the sizes.
  // Every evaluation of the context comes after it.
  Status admit(const std::vector<mx::array>& roots);
  // admit() over the arrays kept since keep_count() was `mark`.
  Status admit_kept_since(size_t mark);
  // The node whose lowering runs (budget failures name it); returns the
  // previous one.
  const NodeDesc* enter_node(const NodeDesc* node) { return std::exchange(node_, node); }
  const NodeDesc* current_node() const { return node_; }
  // Fails when the estimated live peak of evaluating roots after the arrays
  // the sizer walked exceeds the budget, naming the node whose array crosses.
  Status admit_evaluation(const PendingSizer& sizer, const std::vector<mx::array>& roots);
  // admit() and admit_evaluation() over just the graph of roots.
  Status admit_now(const std::vector<mx::array>& roots);
  // One evaluation of the list once admit_now() let it through.
  Status evaluate(mlx::VectorArray& list);
  uint64_t budget() const { return budget_; }

  // ---- Index range records ------------------------------------------------
  // Records of index_safety::require_in_range, evaluated with the outputs and
  // verified after the evaluation (index_safety::verify_records).
  void add_index_record(mx::array record) { index_records_.push_back(std::move(record)); }
  const std::vector<mx::array>& index_records() const { return index_records_; }

  // ---- Lowering-path note --------------------------------------------------
  void mark_fast(const char* kernel);
  void mark_composed(std::string why);
  // Clears the note (before a lowering) / takes it out (after a successful one).
  void clear_note() { note_ = trace::PathNote{}; }
  trace::PathNote take_note() { return std::exchange(note_, trace::PathNote{}); }
  const trace::PathNote& note() const { return note_; }
  // Per-operator metadata for the tracer after a successful lowering.
  void trace_node(const NodeDesc& node, std::optional<Clock::time_point> start);

  // ---- Kernel-input reads -------------------------------------------------
  Result<KernelInput> read_ctx_input(size_t index) const;
  // Whether ONNX Runtime holds a tensor for that kernel input.
  Result<bool> ctx_input_is_present(size_t index) const;

  // ---- Host reads -------------------------------------------------------------
  // A host read of an If condition or a Loop trip count or condition: allowed
  // inside the general compiled trace, which is keyed by those values.
  Result<RawHost> raw_host_key(const TensorRef& t);
  Result<RawHost> raw_host(const TensorRef& t);
  // Values of an integer graph input or initializer, widened to 64 bits.
  Result<std::vector<int64_t>> read_ints(const TensorRef& t);
  // Same for any kind, evaluating an intermediate.
  Result<std::vector<int64_t>> read_ints_eval(const TensorRef& t);
  // The value of a one-element array.
  Result<int64_t> read_scalar_i64(const mx::array& a);
  // A contiguous, evaluated copy readable on the host.
  Result<mx::array> contiguous_eval(const mx::array& a);
  // A 0-d array copied from the bytes of one element of type dt.
  mx::array scalar_from_bytes(const void* bytes, size_t len, mx::Dtype dt);
  std::vector<int32_t> shape_of(const mx::array& a) const;

  // ---- The emit family ------------------------------------------------------
  // One MLX call: f receives the stream and returns the new array, e.g.
  //   ctx.emit([&](const mx::Stream& s) { return mx::exp(x, s); })
  // Any exception from MLX becomes "mlx op failed" (MLX's text at Debug).
  template <typename F>
  Result<mx::array> emit(F&& f) {
    return emit_as("mlx op failed", std::forward<F>(f));
  }
  // One MLX call with its own failure text.
  template <typename F>
  Result<mx::array> emit_as(const char* failure_text, F&& f) {
    auto r = mlx_call(failure_text, [&] { return f(stream_); });
    if (!r.ok()) return r;
    return keep(std::move(r).value());
  }

  // One MLX call that returns several arrays (split and the like), each kept.
  template <typename F>
  Result<std::vector<mx::array>> emit_many(const char* failure_text, F&& f);

  Result<mx::array> add(const mx::array& a, const mx::array& b);
  Result<mx::array> sub(const mx::array& a, const mx::array& b);
  Result<mx::array> mul(const mx::array& a, const mx::array& b);
  Result<mx::array> less_equal(const mx::array& a, const mx::array& b);
  using BinaryFn = mx::array (*)(const mx::array&, const mx::array&, mx::StreamOrDevice);
  Result<mx::array> binary(BinaryFn fn, const mx::array& a, const mx::array& b);
  // One unary MLX function ("mlx unary op failed").
  using UnaryFn = mx::array (*)(const mx::array&, mx::StreamOrDevice);
  Result<mx::array> unary(UnaryFn fn, const mx::array& a);
  Result<mx::array> astype(const mx::array& a, mx::Dtype dt);
  Result<mx::array> reshape(const mx::array& a, const std::vector<int32_t>& shape);
  Result<mx::array> transpose(const mx::array& a, const std::vector<int32_t>& perm);
  Result<mx::array> slice(const mx::array& a, const std::vector<int32_t>& start,
                          const std::vector<int32_t>& stop);
  Result<mx::array> slice_update(const mx::array& src, const mx::array& update,
                                 const std::vector<int32_t>& start,
                                 const std::vector<int32_t>& stop);
  Result<mx::array> slice_update_dynamic(const mx::array& src, const mx::array& update,
                                         const mx::array& start, const std::vector<int32_t>& axes);
  Result<mx::array> concat2(const mx::array& a, const mx::array& b, int32_t axis);
  Result<mx::array> stack(const std::vector<mx::array>& arrays, int32_t axis);
  Result<mx::array> where_(const mx::array& cond, const mx::array& a, const mx::array& b);
  Result<mx::array> matmul(const mx::array& a, const mx::array& b);
  Result<mx::array> zeros(const std::vector<int32_t>& shape, mx::Dtype dt);
  Result<mx::array> zeros_like(const mx::array& a);
  Result<mx::array> arange(double start, double stop, double step, mx::Dtype dt);
  Result<mx::array> cumsum(const mx::array& a, int32_t axis, bool reverse, bool inclusive);
  Result<mx::array> cumprod(const mx::array& a, int32_t axis, bool reverse, bool inclusive);
  Result<mx::array> squeeze(const mx::array& a, int32_t axis);
  Result<mx::array> expand_dims(const mx::array& a, int32_t axis);
  Result<mx::array> contiguous(const mx::array& a);
  Result<mx::array> softmax_axis(const mx::array& a, int32_t axis);
  // MLX's fused RMS normalization over the last axis, scaled by w.
  Result<mx::array> rms_norm(const mx::array& x, const mx::array& w, float eps);

  mx::array scalar_f32(float v);
  mx::array scalar_i32(int32_t v);
  mx::array scalar_f64(double v);
  mx::array scalar_i64(int64_t v);
  // A scalar of element type dt: an integer value goes through int64, any
  // other through float32 (kept as a double when dt is float64).
  template <typename T>
  Result<mx::array> scalar_as(T v, mx::Dtype dt) {
    if constexpr (std::is_integral_v<T>) {
      return astype(scalar_i64(static_cast<int64_t>(v)), dt);
    } else {
      if (dt == mx::float64) return scalar_f64(static_cast<double>(v));
      mx::array s = scalar_f32(static_cast<float>(v));
      if (dt == mx::float32) return s;
      return astype(s, dt);
    }
  }
  mx::array scalar_complex(float re, float im);
  // Copies host data (element count from shape, bytes from dt) into a new array.
  Result<mx::array> from_host(const void* data, const std::vector<int32_t>& shape, mx::Dtype dt);
  // The list must hold exactly the shape's element count.
  Result<mx::array> from_host_i64(const std::vector<int64_t>& values,
                                  const std::vector<int32_t>& shape);

  // ---- Post-evaluation work -------------------------------------------------
  // Makes `a` the new value of an input; for a graph input the bytes are
  // copied into ONNX Runtime's input buffer after the evaluation.
  Result<mx::array> write_back_input(const TensorRef& t, const mx::array& a);
  // Declares that graph output `output` extends an input buffer: the copy-out
  // writes only the delta's rows when ONNX Runtime hands that buffer back as
  // the output (replaces an earlier declaration for the output).
  void delta_write(const std::string& output, const DeltaWrite& delta) {
    delta_writes_[output] = delta;
  }

  // ---- Runs -------------------------------------------------------------------
  // The eager run: translate every node, evaluate once, copy out.
  Status execute();
  // Translates the plan inside a compiled trace; returns the outputs cast to
  // their element types (made contiguous when asked) followed by the index
  // range records, nothing evaluated.
  Result<std::vector<mx::array>> run_trace(const std::vector<OutRef>& outputs,
                                           bool contiguous_outputs);
  // Runs a control-flow body on the given arrays; returns its outputs in order.
  Result<std::vector<mx::array>> run_subgraph(const SubgraphDesc& body,
                                              const std::vector<mx::array>& inputs);

  const std::unordered_map<std::string, DeltaWrite>& delta_writes() const { return delta_writes_; }

 private:
  Result<RawHost> raw_host_read(const TensorRef& t, bool keyed);
  struct WriteBack {
    void* dest;
    mx::array array;
    size_t bytes;
  };
  struct CastKey {
    const void* handle;
    int dtype;
    bool operator==(const CastKey& o) const { return handle == o.handle && dtype == o.dtype; }
  };
  struct CastKeyHash {
    size_t operator()(const CastKey& k) const {
      return std::hash<const void*>()(k.handle) ^ (static_cast<size_t>(k.dtype) << 1);
    }
  };
  // The source is held with its cast: while the entry lives, no other array
  // can take the source's identity, so a key never names a stale cast.
  struct CastEntry {
    mx::array source;
    mx::array cast;
  };

  Result<mx::array> wrap_host(const std::string& what, const std::vector<int64_t>& dims,
                              const void* data, int32_t elem_type);
  // Graph input `in` read in place where MLX can, copied otherwise.
  Result<mx::array> borrow_input(const std::string& name, const KernelInput& in);
  Status detach_from_destinations(std::vector<std::pair<const OutRef*, mx::array>>& copy_out);
  // Registers the ONNX Runtime buffers the results may be written into.
  Status land_outputs(const std::vector<std::pair<const OutRef*, mx::array>>& copy_out,
                      OutputLandings& landings);

  Plan& plan_;
  const OrtApi* api_;
  OrtKernelContext* kctx_;
  mx::Stream stream_;
  std::vector<mx::array> keep_;
  std::unordered_map<std::string, mx::array> values_;
  std::unordered_map<CastKey, CastEntry, CastKeyHash> cast_cache_;
  std::unordered_map<std::string, DeltaWrite> delta_writes_;
  std::vector<WriteBack> write_backs_;
  // Graph inputs read in place during execute(): their bytes, as spans.
  bool borrow_inputs_ = false;
  std::vector<std::pair<const uint8_t*, size_t>> borrowed_;
  TraceMode mode_;
  bool tracing_ = false;
  StepTrace* step_trace_ = nullptr;
  trace::PathNote note_;
  Status budget_failure(const NodeDesc* node, uint64_t added, uint64_t run) const;
  void forget_sizes() {
    sizer_.forget();
    added_.clear();
  }

  uint64_t budget_ = 0;
  PendingSizer sizer_;
  std::unordered_map<const NodeDesc*, uint64_t> added_;  // bytes each node's arrays add
  const NodeDesc* node_ = nullptr;
  std::vector<mx::array> index_records_;
};

// "node \"{name}\" ({op}, domain {domain})", as failure texts name a node; an
// unnamed node is named by its first output: "node with output \"{output}\" ...".
std::string node_label(const NodeDesc& node);

// ---- Template bodies ----------------------------------------------------------

namespace detail {
// Logs MLX's text at Debug and keeps it as the thread's last failure reason.
void log_mlx_failure(const char* failure_text, const char* what);
}  // namespace detail

template <typename F>
auto mlx_call(const char* failure_text, F&& f) -> Result<std::decay_t<std::invoke_result_t<F&>>> {
  using T = std::decay_t<std::invoke_result_t<F&>>;
  try {
    return Result<T>(f());
  } catch (const std::exception& e) {
    detail::log_mlx_failure(failure_text, e.what());
  } catch (...) {
    detail::log_mlx_failure(failure_text, "unknown failure");
  }
  return fail(failure_text);
}

template <typename F>
Result<std::vector<mx::array>> TranslationContext::emit_many(const char* failure_text, F&& f) {
  KORVANE_ASSIGN(std::vector<mx::array> parts, mlx_call(failure_text, [&] { return f(stream_); }));
  for (mx::array& p : parts) keep(p);
  return parts;
}

}  // namespace korvane_ep
