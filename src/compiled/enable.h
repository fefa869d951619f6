// Which compiled paths a plan may take, decided once at Compile, and the
// node tests behind those rules.
#pragma once

#include <vector>

#include "engine/plan.h"
#include "registry/compile_facts.h"

namespace korvane_ep::compiled {

// An environment switch is set when present, not empty and not exactly "0".
bool env_switch_set(const char* name);

// What the node's row states for the compiled paths; none without a row.
const CompileFacts& compile_facts(const NodeDesc& node);

// The node and every node of its bodies fit the compile mode: shapeless needs
// shapeless-safe nodes, shape-specialised anything but not compilable.
bool compile_shape_mode_supported(bool shapeless, const NodeDesc& node);
// A node whose row states a host-computed lowering, at any depth; a
// family's step facts name its own.
bool is_general_compile_unsafe(const NodeDesc& node);
// An input the node's row names as a parameter (it sets extents or axes) is
// fed at run time by a value that is not host-derivable, so a trace would
// bake in the first call's value.
bool reads_data_dependent_parameter(const NodeDesc& node);

bool decode_enabled(bool has_control_flow_or_barrier, const std::vector<NodeDesc>& nodes);
// Prefill serves plans whose step facts hold a cache step.
bool prefill_enabled(bool has_control_flow_or_barrier, const std::vector<NodeDesc>& nodes,
                     bool cache_step);
bool general_enabled(bool has_barrier, const std::vector<NodeDesc>& nodes);

// Sets the three slots' `enabled` flags and the general slot's
// `has_control_flow`; a float64 plan gets none.
void decide_paths(Plan& plan);

}  // namespace korvane_ep::compiled
