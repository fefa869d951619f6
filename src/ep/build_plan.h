// Facts of a plan's node list decided once at Compile: which inputs hold
// values computable on the host from initializers and shapes alone, and
// (control flow and compile barriers are the plan's own facts, engine/plan.h).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "engine/plan.h"

namespace korvane_ep::build_plan {

// Sets `host_derivable` on every input that names a value derived only from
// `known` (initializer names), Shape/Size outputs and node outputs whose
// inputs all qualify; recurses into control-flow bodies with the body's own
// names removed from the known set. Random operators and Dropout never add
// their outputs.
void mark_shape_constants(std::vector<NodeDesc>& nodes,
                          const std::unordered_set<std::string>& known);

}  // namespace korvane_ep::build_plan
