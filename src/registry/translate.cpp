#include "registry/translate.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "engine/context.h"
#include "registry/registry.h"
#include "trace/tracer.h"

namespace korvane_ep {

Status translate(TranslationContext& ctx, const NodeDesc& node) {
  // The row found when the node was built, unless its identity was changed
  // since.
  const RegisteredOp* row = node.row;
  if (row == nullptr || node.op_type != row->op_type || node.domain != row->domain ||
      !row->admits(node.since_version)) {
    row = registry().find(node.domain, node.op_type, node.since_version);
  }
  if (row == nullptr || row->translate == nullptr) {
    return fail(fmt::format("MLX: no translation for op {}::{}",
                            node.domain.empty() ? "ai.onnx" : node.domain, node.op_type));
  }
  auto& tracer = trace::MlxTracer::global();
  std::optional<trace::Instant> start;
  if (tracer.tracing()) start = std::chrono::steady_clock::now();
  ctx.clear_note();
  size_t mark = ctx.keep_count();
  const NodeDesc* outer = ctx.enter_node(&node);
  Status st = row->translate(ctx, node);
  // Every array the lowering made is sized before anything evaluates it.
  if (st.ok()) st = ctx.admit_kept_since(mark);
  ctx.enter_node(outer);
  if (!st.ok()) return st;
  trace::PathNote note = ctx.take_note();
  tracer.record_op_path(node, start, note);
  ctx.trace_node(node, start);
  return st;
}

}  // namespace korvane_ep
