// The operator registry: one row per (domain, op type) pair, tying an ONNX
// operator to its claim, its compile shape safety and its lowering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "registry/compile_facts.h"
#include "registry/graph_facts.h"
#include "registry/node_view.h"
#include "registry/step_facts.h"

namespace korvane_ep {

struct NodeDesc;  // engine/plan.h
class TranslationContext;  // engine/context.h

// How far a node may be compiled into an MLX function. Reasons are static texts.
struct ShapeSafety {
  enum class Kind : uint8_t { Safe = 0, ShapeSpecialisedOnly = 1, NotCompilable = 2 };
  Kind kind = Kind::Safe;
  const char* reason = "";

  static constexpr ShapeSafety safe() { return {Kind::Safe, ""}; }
  static constexpr ShapeSafety shape_specialised_only(const char* why) {
    return {Kind::ShapeSpecialisedOnly, why};
  }
  static constexpr ShapeSafety not_compilable(const char* why) {
    return {Kind::NotCompilable, why};
  }
  bool is_safe() const { return kind == Kind::Safe; }
};

// The answer of a claim: Claim, or Decline with a reason. A decline is not an error.
class ClaimDecision {
 public:
  static ClaimDecision claim() { return ClaimDecision(true, {}); }
  static ClaimDecision decline(std::string reason) {
    return ClaimDecision(false, std::move(reason));
  }

  bool claimed() const { return claimed_; }
  bool declined() const { return !claimed_; }
  // The decline reason; empty for a claim.
  const std::string& reason() const { return reason_; }

 private:
  ClaimDecision(bool claimed, std::string reason) : claimed_(claimed), reason_(std::move(reason)) {}
  bool claimed_;
  std::string reason_;
};

using TranslateFn = Status (*)(TranslationContext& ctx, const NodeDesc& node);
using ClaimFn = ClaimDecision (*)(const NodeView& node);
using ShapeClassifierFn = ShapeSafety (*)(const NodeView& node);
// Rewrites the plan's prepared nodes around node `index` once, when the plan
// is built (a family folding a following node into this one).
using PlanHookFn = void (*)(std::vector<NodeDesc>& nodes, size_t index);

// A row's compile shape safety: fixed, or decided per node by a classifier.
struct CompileShapeSafety {
  ShapeSafety fixed = ShapeSafety::safe();
  ShapeClassifierFn classifier = nullptr;

  static constexpr CompileShapeSafety safe() { return {}; }
  static constexpr CompileShapeSafety shape_specialised_only(const char* why) {
    return {ShapeSafety::shape_specialised_only(why), nullptr};
  }
  static constexpr CompileShapeSafety not_compilable(const char* why) {
    return {ShapeSafety::not_compilable(why), nullptr};
  }
  static constexpr CompileShapeSafety by(ShapeClassifierFn fn) { return {ShapeSafety::safe(), fn}; }
};

// One registry row. Owns nothing: every text is a program constant.
struct RegisteredOp {
  CompileShapeSafety shape_safety;
  const char* domain;  // "" is the default ONNX domain
  const char* op_type;
  TranslateFn translate;
  ClaimFn claim;
  int32_t since_min = -1;  // -1: unbounded
  int32_t since_max = -1;  // -1: unbounded
  const StepFamily* step = nullptr;  // the family's step facts, if it has any
  CompileFacts compile = {};
  GraphRolesFn graph_roles = nullptr;  // the node's parts in whole-graph rules, if any
  PlanHookFn plan_hook = nullptr;  // runs on the row's nodes when a plan is built

  bool admits(int32_t since_version) const {
    return (since_min == -1 || since_min <= since_version) &&
           (since_max == -1 || since_max >= since_version);
  }
};

// The ordered list of all rows; lookups take the first match in list order.
class OpRegistry {
 public:
  explicit OpRegistry(std::vector<RegisteredOp> rows) : rows_(std::move(rows)) {}

  const std::vector<RegisteredOp>& rows() const { return rows_; }
  // The first row whose domain and op type equal these byte for byte and whose
  // since-version bounds admit since_version; null when none does.
  const RegisteredOp* find(std::string_view domain, std::string_view op_type,
                           int32_t since_version) const;
  // The row of (domain, op type) at any since-version, "ai.onnx" read as the
  // default domain; null when none.
  const RegisteredOp* find_any_version(std::string_view domain, std::string_view op_type) const;

 private:
  std::vector<RegisteredOp> rows_;
};

// Appends every module's rows in build order.
std::vector<RegisteredOp> build_registry_rows();

// The process-wide registry, built once on first use.
const OpRegistry& registry();

// Claim decision of the node's row, or the no-handler decline.
ClaimDecision claim_decision(const NodeView& node);
// Compile shape safety of the node's row ("ai.onnx" read as the default domain);
// fails when a classifier breaks its non-empty-reason promise.
Result<ShapeSafety> compile_shape_safety(const NodeView& node);

// "OpType" for the default domain and "ai.onnx", else "domain.OpType".
std::string qualified_op_name(const NodeView& node);
// True when an input or output of the node is a DOUBLE tensor.
bool node_uses_float64(const NodeView& node);
// True when either shape is a scalar, or the trailing dimensions pairwise
// equal, hold a 1 or are dynamic (negative).
bool scalar_or_suffix_broadcast(const std::vector<int64_t>& a, const std::vector<int64_t>& b);
bool is_int_index(int32_t onnx_type);
bool is_signed_integer(int32_t onnx_type);
// Short element-type name used in claim messages ("fp32", "int64", "other").
const char* ort_dtype_name(int32_t onnx_type);

}  // namespace korvane_ep
