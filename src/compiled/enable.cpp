/*
 * Decides which of the decode, prefill and general paths a plan may try, from the shape safety and
 * row facts of its nodes and from environment switches. decide_paths gathers the plan-wide facts
 * and hands them to one rule per path. The rules share the node tests, which recurse into bodies
 * so that one unfit nested node rules out the node that holds it.
 */
#include "compiled/enable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/switches.h"
#include "registry/registry.h"

namespace korvane_ep::compiled {
namespace {

bool all_nodes(const std::vector<NodeDesc>& nodes, bool (*test)(const NodeDesc&)) {
  return std::all_of(nodes.begin(), nodes.end(), test);
}

bool shapeless_ok(const NodeDesc& n) { return compile_shape_mode_supported(true, n); }
bool specialised_ok(const NodeDesc& n) { return compile_shape_mode_supported(false, n); }
bool no_data_dependent(const NodeDesc& n) { return !reads_data_dependent_parameter(n); }

}  // namespace

bool env_switch_set(const char* name) { return korvane_ep::env_switch_set(name); }

const CompileFacts& compile_facts(const NodeDesc& node) {
  // Static storage keeps the returned reference valid for a node without a row.
  static constexpr CompileFacts kNone{};
  return node.row != nullptr ? node.row->compile : kNone;
}

bool compile_shape_mode_supported(bool shapeless, const NodeDesc& node) {
  auto kind = node.shape_safety.kind;
  // Safe passes both modes and NotCompilable neither; any other kind passes only the
  // shape-specialised one.
  bool fits =
      shapeless ? kind == ShapeSafety::Kind::Safe : kind != ShapeSafety::Kind::NotCompilable;
  if (!fits) return false;
  for (const auto& body : node.subgraphs) {
    for (const auto& b : body.nodes) {
      if (!compile_shape_mode_supported(shapeless, b)) return false;
    }
  }
  return true;
}

bool is_general_compile_unsafe(const NodeDesc& node) {
  if (compile_facts(node).host_computed) return true;
  for (const auto& body : node.subgraphs) {
    for (const auto& b : body.nodes) {
      if (is_general_compile_unsafe(b)) return true;
    }
  }
  return false;
}

bool reads_data_dependent_parameter(const NodeDesc& node) {
  for (const auto& body : node.subgraphs) {
    for (const auto& b : body.nodes) {
      if (reads_data_dependent_parameter(b)) return true;
    }
  }
  InputSlots params = compile_facts(node).parameter_inputs;
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    if (!params.has(i)) continue;
    const TensorRef& t = node.inputs[i];
    // Initializers hold the same value on every call, so a trace may fix them; only values fed by
    // a run are tested for being host-derivable.
    bool runtime = t.kind == TensorKind::GraphInput || t.kind == TensorKind::Intermediate;
    if (runtime && !t.host_derivable) return true;
  }
  return false;
}

// Decode asks for shapeless-safe nodes, where the other two paths accept shape-specialised ones.
bool decode_enabled(bool has_control_flow_or_barrier, const std::vector<NodeDesc>& nodes) {
  return !env_switch_set("KORVANE_EP_NO_COMPILE") && !has_control_flow_or_barrier &&
         all_nodes(nodes, shapeless_ok) && all_nodes(nodes, no_data_dependent);
}

bool prefill_enabled(bool has_control_flow_or_barrier, const std::vector<NodeDesc>& nodes,
                     bool cache_step) {
  if (env_switch_set("KORVANE_EP_NO_COMPILE") || has_control_flow_or_barrier ||
      env_switch_set("KORVANE_EP_NO_PREFILL_COMPILE")) {
    return false;
  }
  // all_nodes is true for an empty list, so an empty plan is turned away by its own test.
  if (!all_nodes(nodes, specialised_ok) || !all_nodes(nodes, no_data_dependent) || nodes.empty()) {
    return false;
  }
  return cache_step;
}

bool general_enabled(bool has_barrier, const std::vector<NodeDesc>& nodes) {
  if (env_switch_set("KORVANE_EP_NO_COMPILE") || has_barrier ||
      env_switch_set("KORVANE_EP_NO_GENERAL_COMPILE")) {
    return false;
  }
  for (const auto& n : nodes) {
    if (is_general_compile_unsafe(n) || reads_data_dependent_parameter(n)) return false;
  }
  return all_nodes(nodes, specialised_ok);
}

void decide_paths(Plan& plan) {
  bool control_flow = any_control_flow(plan.nodes);
  bool barrier = plan.step.compile_barrier;
  // Control flow closes decode and prefill but not general, which is told of it through
  // has_control_flow instead.
  plan.decode.enabled = decode_enabled(control_flow || barrier, plan.nodes);
  plan.prefill.enabled = prefill_enabled(control_flow || barrier, plan.nodes, plan.step.cache_step);
  plan.general.enabled = general_enabled(barrier || plan.step.general_barrier, plan.nodes);
  plan.general.has_control_flow = control_flow;
  // This comes last because it overrides the switches and rules above; has_control_flow keeps its
  // value.
  if (plan.uses_float64) {
    plan.decode.enabled = plan.prefill.enabled = plan.general.enabled = false;
  }
}

}  // namespace korvane_ep::compiled
