// The compiled decode, prefill and general paths: a plan traced once inside
// mlx::core::compile and replayed on later calls with the current inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/mlx.h"
#include "compiled/admission.h"
#include "bindings/ort_api.h"
#include "engine/plan.h"
#include "lib/result.h"
#include "trace/tracer.h"

namespace korvane_ep::compiled {

// The compiled function's inputs, in order: the dynamic graph inputs, the
// control-flow specialization's marker, the rotary rows, the valid past
// length, the filled rows' marker. try_compiled lays them out and
// trace_thunk binds them by it.
struct TraceInputs {
  size_t dynamic = 0;
  bool marker = false;
  size_t rope_rows = 0;
  bool valid_past = false;
  bool filled = false;  // the filled cache rows as a uint8 input's extent

  size_t rope_row_at(size_t j) const { return dynamic + (marker ? 1 : 0) + j; }
  size_t valid_past_at() const { return rope_row_at(rope_rows); }
  size_t filled_at() const { return valid_past_at() + (valid_past ? 1 : 0); }
  size_t size() const { return filled_at() + (filled ? 1 : 0); }
};

// What the trace callback needs. The kernel context and stream are the
// current call's; try_compiled refreshes them before every application.
struct TracePayload {
  Plan* plan = nullptr;
  const OrtApi* api = nullptr;
  OrtKernelContext* kctx = nullptr;
  mx::Stream stream{0, mx::Device::cpu};
  CompiledMode mode = CompiledMode::General;
  int32_t seq = 1;  // new tokens of the current call
  uint64_t budget = 0;  // the current call's memory budget
  bool traced = false;  // the callback ran during the current application
  TraceInputs inputs{};  // the current application's input layout
};

enum class Attempt { Handled, Declined };

// One compiled path for one Compute call: handled, declined (Compute tries
// the next path) or a failure while feeding inputs or copying results out.
// `built` is set when this call built the compiled function or its fused
// kernels. With an admission record, a trace whose evaluation would build
// more than kMaxNewKernels new fused kernels is dropped (declined for good)
// unless the record asks for compile on the first call, and a general trial
// whose kernels' build the eager calls have not yet paid for waits.
Result<Attempt> try_compiled(Plan& plan, CompiledMode mode, const CallStepFacts& call,
                             const OrtApi* api, OrtKernelContext* kctx, const mx::Stream& stream,
                             bool* built = nullptr, CompileAdmission* admission = nullptr);

// The trace callback: translates the plan over the traced inputs and returns
// the fused subgraph's outputs; throws on failure (MLX then fails the apply).
std::vector<mx::array> trace_thunk(TracePayload& payload, const std::vector<mx::array>& inputs);

// Graph inputs of the fused node read inside the bodies, not yet in `seen`,
// appended in node order, recursing into nested bodies.
void collect_body_inputs(const std::vector<NodeDesc>& nodes, std::vector<std::string>& seen,
                         std::vector<DynInput>& out);

// The call's step facts from the plan's family; none without one.
CallStepFacts read_call_facts(const Plan& plan, const OrtApi* api, const OrtKernelContext* kctx);

// Drops the language-model slots' cross-attention copies when a new
// generation begins (past length 0 or a different generation key).
void note_generation(Plan& plan, const CallStepFacts& call);

// "{index}:{type}:[dims]" per readable dynamic input, joined by ";".
std::string compute_shape_key(const OrtApi* api, const OrtKernelContext* kctx,
                              const std::vector<DynInput>& inputs);

// Compute's order of the compiled paths: decode for one token, prefill for
// two or more, then general when the admission lets it. Declined means the
// caller runs the plan eagerly.
struct PathOutcome {
  enum class Kind { Handled, Declined, Failed } kind = Kind::Declined;
  trace::ComputePath path = trace::kEager;
  trace::CacheOutcome cache = trace::kNotApplicable;
  std::string label;
  std::string failure;  // "MLX compiled {path} failed: {text}"
  const char* fallback = "";  // the same without the text
};
PathOutcome run_compiled_paths(Plan& plan, CompileAdmission& admission, const CallStepFacts& call,
                               const OrtApi* api, OrtKernelContext* kctx, const mx::Stream& stream);

}  // namespace korvane_ep::compiled
