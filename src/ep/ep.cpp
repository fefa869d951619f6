/*
 * Connects ONNX Runtime's provider callback table to the KorvaneEp object. create fills the table,
 * and each callback that needs the provider recovers it from the OrtEp pointer; capability and
 * compile calls then run their implementation inside a guard that yields a status. The tracer's
 * totals are captured at creation and handed back at destruction with the session's own claim
 * counts.
 */
#include "ep/ep.h"

#include <cstddef>

#include "ep/guard.h"
#include "logging/logger.h"
#include "trace/tracer.h"

namespace korvane_ep {

// With `base` at offset zero, the OrtEp pointer ONNX Runtime holds is also the address of the
// whole object.
static_assert(offsetof(KorvaneEp, base) == 0);

namespace ep {
namespace {

// The returned pointer refers to the provider's own string, so it is valid only while the provider
// lives and its name is unchanged.
const char* get_name(const OrtEp* e) { return KorvaneEp::from(e)->name.c_str(); }

OrtStatus* get_capability(OrtEp* e, const OrtGraph* graph, OrtEpGraphSupportInfo* support) {
  auto* ep = KorvaneEp::from(e);
  return guard_ffi_status(ep->api, "get_capability",
                          [&] { return get_capability_impl(ep, graph, support); });
}

OrtStatus* compile(OrtEp* e, const OrtGraph** graphs, const OrtNode** fused_nodes, size_t count,
                   OrtNodeComputeInfo** node_compute_infos, OrtNode** ep_context_nodes) {
  auto* ep = KorvaneEp::from(e);
  return guard_ffi_status(ep->api, "compile", [&] {
    return compile_impl(ep, graphs, fused_nodes, count, node_compute_infos, ep_context_nodes);
  });
}

void release_node_compute_infos(OrtEp*, OrtNodeComputeInfo** infos, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Null slots are skipped, so a partly filled array is accepted.
    if (infos[i] != nullptr) release_node_compute_info(infos[i]);
  }
}

OrtStatus* get_default_memory_device(const OrtEp*, const OrtMemoryDevice** out) {
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

}  // namespace
}  // namespace ep

// Sums the per-graph counts: an operator left unclaimed 2 times in one graph and 3 in another
// reports 5. Of several non-empty reasons, the last one visited is kept. Takes no lock itself;
// destroy calls it holding the session lock.
trace::Summary SessionCounts::claims() const {
  trace::Summary s;
  s.get_capability_calls = get_capability_calls;
  for (const auto& [key, g] : by_graph) {
    s.claimed_nodes += g.claimed_nodes;
    s.total_nodes += g.total_nodes;
    s.fused_subgraphs += g.fused_subgraphs;
    for (const auto& [op, u] : g.unclaimed) {
      trace::UnclaimedCount& into = s.unclaimed[op];
      into.count += u.count;
      if (!u.reason.empty()) into.reason = u.reason;
    }
  }
  return s;
}

KorvaneEp* KorvaneEp::create(const OrtApi* api, const OrtEpApi* ep_api, const std::string& name) {
  auto* e = new KorvaneEp{};
  e->base.ort_version_supported = kOrtApiVersion;
  e->base.GetName = ep::get_name;
  e->base.GetCapability = ep::get_capability;
  e->base.Compile = ep::compile;
  e->base.ReleaseNodeComputeInfos = ep::release_node_compute_infos;
  e->base.GetDefaultMemoryDevice = ep::get_default_memory_device;
  e->api = api;
  e->ep_api = ep_api;
  e->name = name;
  // The tracer is shared by the process, so this copy of its summary marks where the session
  // began.
  e->session->at_start =
      trace::MlxTracer::global().with_summary([](const trace::Summary& s) { return s; });
  return e;
}

void KorvaneEp::destroy(KorvaneEp* ep) {
  if (ep == nullptr) return;
  // Reports this session; the slowest operators and the trace file cover the
  // whole process. The release callback returns nothing, so a failing report
  // is only logged.
  try {
    trace::MlxTracer& tracer = trace::MlxTracer::global();
    // The guard ends with the try block, so the lock is released before the provider is deleted.
    std::lock_guard<std::mutex> g(ep->session->lock);
    tracer.provider_teardown(ep->session->at_start, ep->session->claims());
  } catch (...) {
    logging::error("provider teardown failed: {}", panic_payload_message(std::current_exception()));
  }
  delete ep;
}

}  // namespace korvane_ep
