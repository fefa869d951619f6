#include "ep/compute.h"

#include <atomic>
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "engine/context.h"
#include "compiled/admission.h"
#include "compiled/compiled.h"
#include "compiled/detect.h"
#include "ep/ep.h"
#include "ep/guard.h"
#include "registry/text.h"
#include "trace/region.h"
#include "trace/tracer.h"

namespace korvane_ep {
namespace {

OrtStatus* create_state(OrtNodeComputeInfo* info, OrtNodeComputeContext*, void** state) {
  if (state != nullptr) *state = info;
  return nullptr;
}

OrtStatus* compute(OrtNodeComputeInfo* info, void* state, OrtKernelContext* kctx) {
  auto* rec = static_cast<SubgraphComputeInfo*>(state != nullptr ? state : info);
  return guard_ffi_status(rec->api, "compute", [&] { return ep::compute_impl(rec, kctx); });
}

void release_state(OrtNodeComputeInfo*, void*) {}

std::atomic<bool> g_compiled_since_release{false};

// The allocator keeps the pages of freed blocks; the initializers ONNX Runtime
// drops once the provider holds them are such blocks, as large as the weights.
void release_free_heap() {
  if (!g_compiled_since_release.exchange(false)) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// A Compute failure text stays readable in one exception message or log line.
constexpr size_t kMaxStatusBytes = 4096;

// EP_FAIL with `text` (cut to its bound), or with `fallback` when text cannot
// be a C string.
OrtStatus* ep_fail(const OrtApi* api, const std::string& text, const char* fallback) {
  return make_status(api, ORT_EP_FAIL,
                     clip_text(std::string(text_or_fixed(text, fallback)), kMaxStatusBytes));
}

}  // namespace

SubgraphComputeInfo::SubgraphComputeInfo(const OrtApi* a, mx::Device d, std::unique_ptr<Plan> p)
    : api(a), device(d), plan(std::move(p)) {
  base.ort_version_supported = kOrtApiVersion;
  base.CreateState = create_state;
  base.Compute = compute;
  base.ReleaseState = release_state;
}

static_assert(offsetof(SubgraphComputeInfo, base) == 0);

namespace ep {

void note_compiled() { g_compiled_since_release.store(true); }

uint64_t current_thread_id() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t id = next.fetch_add(1);
  return id;
}

OrtStatus* compute_impl(SubgraphComputeInfo* info, OrtKernelContext* kctx) {
  const OrtApi* api = info->api;
  release_free_heap();
  std::lock_guard<std::mutex> compute_guard(info->compute_lock);
  Plan& plan = *info->plan;
  const CallStepFacts call = compiled::read_call_facts(plan, api, kctx);
  const auto& seq_len = call.seq_len;
  compiled::note_generation(plan, call);

  std::lock_guard<std::mutex> stream_guard(info->stream_lock);
  // Every call takes the calling thread's default stream, so any thread may
  // call (ONNX Runtime's inter-op pool does). Only the dedicated decode
  // stream is bound to the thread that made it.
  mx::Stream stream = mx::default_stream(info->device);
  if (plan.dedicated_decode_stream && seq_len && *seq_len == 1) {
    uint64_t me = current_thread_id();
    if (!info->dedicated_decode_stream) {
      info->dedicated_decode_stream = mx::new_stream(info->device);
      info->stream_thread = me;
    }
    if (info->stream_thread != me) {
      std::string text = fmt::format(
          "korvane: this InferenceSession first ran on thread ThreadId({}) but Run() was called "
          "from ThreadId({}). MLX eval is thread-affine — use one InferenceSession per thread for "
          "concurrent inference.",
          info->stream_thread, me);
      return ep_fail(api, text, "korvane: cross-thread Run() is not supported");
    }
    stream = *info->dedicated_decode_stream;
  }
  // The provider's kernels spread their work over the session's intra-op pool.
  parallel::ComputeScope pool(api, kctx, stream, info->pool_width);

  auto& tracer = trace::MlxTracer::global();
  if (tracer.tracing()) tracer.note_thread("mlx.ep.compute");
  trace::Region region = tracer.subgraph_region(plan.nodes.size());
  tracer.sample_gpu_counters();

  auto path = compiled::run_compiled_paths(plan, info->admission, call, api, kctx, stream);
  if (path.kind == compiled::PathOutcome::Kind::Failed) {
    return ep_fail(api, path.failure, path.fallback);
  }
  if (path.kind == compiled::PathOutcome::Kind::Handled) {
    tracer.record_compute_path(path.path, path.cache, path.label, plan.id, plan.nodes);
    return nullptr;
  }
  auto start = std::chrono::steady_clock::now();
  Status st = [&] {
    TranslationContext ctx(plan, api, kctx, stream);
    return ctx.execute();
  }();
  if (!st.ok()) {
    return ep_fail(api, fmt::format("MLX subgraph failed: {}", st.error()), "MLX subgraph failed");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  compiled::note_eager_call(info->admission, plan, took.count());
  tracer.record_compute_path(trace::kEager, trace::kNotApplicable, "", plan.id, plan.nodes);
  return nullptr;
}

void release_node_compute_info(OrtNodeComputeInfo* info) { delete SubgraphComputeInfo::from(info); }

}  // namespace ep
}  // namespace korvane_ep
