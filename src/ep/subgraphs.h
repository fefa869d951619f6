// Control-flow bodies prepared at Compile: each If branch, Loop body and Scan
// body becomes a SubgraphDesc whose nodes are prepared like top-level nodes,
// with every input resolved against the body's own scope and the enclosing
// ones.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/ort_api.h"
#include "engine/plan.h"
#include "lib/result.h"

namespace korvane_ep::ep {

using NameMap = std::unordered_map<std::string, size_t>;
using InitMap = std::unordered_map<std::string, InitData>;

// The bodies of one node, in ONNX Runtime's order; empty for a node without
// bodies. fused_inputs: the fused node's input positions (the same at every
// depth); outer_produced: names produced in the enclosing scopes;
// outer_inits: initializers of the fused subgraph and the enclosing bodies.
Result<std::vector<SubgraphDesc>> build_subgraphs(
    const OrtApi* api, const OrtNode* node, const NameMap& fused_inputs,
    const std::unordered_set<std::string>& outer_produced, const InitMap& outer_inits);

}  // namespace korvane_ep::ep
