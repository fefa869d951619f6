/*
 * Builds the ordered table of operator rows and answers questions about one node from it. The
 * table is assembled once, on the first call that needs it, and is read-only from then on. A claim
 * query looks up the node's row and runs the row's claim function, repeating it under assumed
 * ranks when a value's rank is unknown. The compile query uses the same lookup but turns a missing
 * row into a conservative answer instead of a decline.
 */
#include "registry/registry.h"

#include <fmt/format.h>

#include "bindings/element_types.h"
#include <mutex>
#include "ops/attention/attention.h"
#include "ops/controlflow/controlflow.h"
#include "ops/conv/conv.h"
#include "ops/elementwise/elementwise.h"
#include "ops/image/image.h"
#include "ops/math/math.h"
#include "ops/matmul/matmul.h"
#include "ops/misc/misc.h"
#include "ops/norm/norm.h"
#include "ops/onnx_ml_linear/onnx_ml_linear.h"
#include "ops/onnx_ml_preprocess/onnx_ml_preprocess.h"
#include "ops/quant/quant.h"
#include "ops/random/random.h"
#include "ops/recurrent/recurrent.h"
#include "ops/reduction/reduction.h"
#include "ops/shape/shape.h"
#include "ops/signal/signal.h"
#include "ops/ssm/ssm.h"
#include "ops/stragglers/stragglers.h"
#include "ops/vision/vision.h"
#include "registry/claim_io.h"
#include "registry/domains.h"
#include "registry/node_view.h"

namespace korvane_ep {

const RegisteredOp* OpRegistry::find(std::string_view domain, std::string_view op_type,
                                     int32_t since_version) const {
  // Linear scan in build order, so when two rows for one operator have overlapping version bounds,
  // the earlier one hides the later. Domains are compared as given: "ai.onnx" does not match a row
  // stored under "".
  for (const RegisteredOp& row : rows_) {
    if (domain == row.domain && op_type == row.op_type && row.admits(since_version)) return &row;
  }
  return nullptr;
}

const RegisteredOp* OpRegistry::find_any_version(std::string_view domain,
                                                 std::string_view op_type) const {
  if (domain == domains::kAiOnnx) domain = domains::kDefault;
  for (const RegisteredOp& row : rows_) {
    if (domain == row.domain && op_type == row.op_type) return &row;
  }
  return nullptr;
}

std::vector<RegisteredOp> build_registry_rows() {
  std::vector<RegisteredOp> rows;
  rows.reserve(227);
  // Build order is lookup order. Modules land one by one; each step stays in
  // its place below.
  elementwise::register_ops(rows);  // 1
  // The bounds 20 and -1 admit since-version 20 and later: 19 fails 20 <= 19, while 22 passes with
  // no upper limit.
  rows.push_back({CompileShapeSafety::safe(), "", "ImageDecoder", image::image_decoder_op,
                  image::image_decoder_claim, 20, -1, nullptr,
                  CompileFacts::computed_on_host()});  // 2
  math::register_ops(rows);  // 3
  reduction::register_ops(rows);  // 4
  shape::register_ops(rows);  // 5
  rows.push_back({CompileShapeSafety::safe(), domains::kDefault, "MatMul", matmul::matmul_op,
                  matmul::matmul_claim, -1, -1});  // 6
  rows.push_back({CompileShapeSafety::safe(), domains::kDefault, "Gemm", matmul::gemm_op,
                  matmul::gemm_claim, -1, -1});  // 7
  signal::register_ops(rows);  // 8
  random::register_ops(rows);  // 9
  recurrent::register_ops(rows);  // 10
  ssm::register_ops(rows);  // 11
  misc::register_ops(rows);  // 12
  controlflow::register_ops(rows);  // 13
  norm::register_norm(rows);  // 14
  onnx_ml_linear::register_ops(rows);  // 15
  onnx_ml_preprocess::register_ops(rows);  // 16
  attention::register_attention(rows);  // 17
  conv::register_conv(rows);  // 18
  vision::register_vision(rows);  // 19
  quant::register_ops(rows);  // 20
  // The nullptr fills the step slot, so that the compile facts land in the field after it.
  rows.push_back({CompileShapeSafety::safe(), domains::kDefault, "Dropout", stragglers::dropout_op,
                  stragglers::dropout_claim, -1, -1, nullptr, CompileFacts::random_draws()});  // 21
  rows.push_back({CompileShapeSafety::safe(), domains::kDefault, "MeanVarianceNormalization",
                  stragglers::mean_variance_normalization_op,
                  stragglers::mean_variance_normalization_claim, -1, -1});  // 22
  return rows;
}

// Row pointers handed out by the lookups stay valid because this table is const and lives as long
// as the process.
const OpRegistry& registry() {
  // A function-local static is built under the language's once-guard.
  static const OpRegistry REGISTRY(build_registry_rows());
  return REGISTRY;
}

namespace {

// A value without shape information reads as an empty shape, which a claim
// cannot tell from a scalar's. When the claim read such a value, it is asked
// again with every such value read at each probe rank, all alike and then
// staggered per value; a decision that changes with the rank depends on what
// is unknown and becomes the unknown-rank decline.
ClaimDecision rank_blind_claim(const RegisteredOp& row, const NodeView& node) {
  // The first run uses the real, possibly empty, shapes and only records whether a read lacked
  // one. If none did, the claim runs once; otherwise up to 2n more times, so a claim function must
  // give the same answer for the same reads.
  bool unknown = false;
  ClaimDecision first = row.claim(node.watching(&unknown));
  if (!unknown) return first;
  size_t n = NodeView::probe_ranks().size();
  // Step 0 gives all unknown values the same rank; step 1 shifts it by slot. With r = 1, slots 0,
  // 1 and 2 use positions 1, 1, 1 and then 1, 2, 3 (mod n), which exposes claims that compare the
  // ranks of two inputs.
  for (size_t step : {size_t{0}, size_t{1}}) {
    for (size_t r = 0; r < n; ++r) {
      ClaimDecision d = row.claim(node.probing({r, step}));
      // Two declines with different reasons also count as a change, so a reason that prints the
      // assumed shape ends up as the unknown-rank decline.
      if (d.claimed() != first.claimed() || d.reason() != first.reason()) {
        return ClaimDecision::decline(unknown_rank_text(node));
      }
    }
  }
  return first;
}

}  // namespace

ClaimDecision claim_decision(const NodeView& node) {
  const OpRegistry& reg = registry();
  std::string domain = node.domain();
  std::string op_type = node.op_type();
  int32_t since = node.since_version();
  if (const RegisteredOp* row = reg.find(domain, op_type, since))
    return rank_blind_claim(*row, node);
  std::string domain_part = domain.empty() ? std::string() : fmt::format(" (domain {})", domain);
  return ClaimDecision::decline(fmt::format(
      "no MLX handler for {}{} at opset {} — add a claim+handler in src/ops and register it",
      op_type, domain_part, since));
}

Result<ShapeSafety> compile_shape_safety(const NodeView& node) {
  const OpRegistry& reg = registry();
  std::string domain = node.domain();
  // Needed before the lookup, which matches domains byte for byte.
  if (domain == domains::kAiOnnx) domain.clear();
  std::string op_type = node.op_type();
  const RegisteredOp* row = reg.find(domain, op_type, node.since_version());
  if (row == nullptr) {
    return ShapeSafety::shape_specialised_only(
        "no matching registered lowering; shapeless compile denied conservatively");
  }
  // A classifier wins over the fixed value, which is then never read.
  ShapeSafety s = row->shape_safety.classifier != nullptr ? row->shape_safety.classifier(node)
                                                          : row->shape_safety.fixed;
  // Only a safe answer may come without a reason. The null test must come first, since the next
  // one dereferences the pointer.
  if (!s.is_safe() && (s.reason == nullptr || s.reason[0] == '\0')) {
    return fail(
        fmt::format("shape classifier for {}::{} returned an empty reason", domain, op_type));
  }
  return s;
}

}  // namespace korvane_ep
