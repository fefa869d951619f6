// Read-only view of a control-flow body graph (If branches, Loop and Scan
// bodies). Like NodeView it never fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bindings/ort_api.h"
#include "registry/node_view.h"

namespace korvane_ep {

// The first body node the registry declines.
struct UnclaimableNode {
  std::string op_type;
  std::string name;
  std::string reason;
};

class GraphView {
 public:
  GraphView(const OrtApi* api, const OrtGraph* graph) : api_(api), graph_(graph) {}

  const OrtApi* api() const { return api_; }
  const OrtGraph* graph() const { return graph_; }

  std::vector<NodeView> nodes() const;
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;
  // True when a node of the body, or of a body nested in it, touches DOUBLE.
  bool body_uses_float64() const;
  std::optional<UnclaimableNode> first_unclaimable_node() const;
  bool all_nodes_claimable() const { return !first_unclaimable_node().has_value(); }

 private:
  const OrtApi* api_;
  const OrtGraph* graph_;
};

}  // namespace korvane_ep
