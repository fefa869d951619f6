#include "registry/graph_policy.h"

#include <string>

#include "registry/domains.h"
#include "registry/registry.h"

namespace korvane_ep {

bool is_decoder_attention_anchor(const NodeView& node) {
  std::string op = node.op_type();
  std::string domain = node.domain();
  if (op == "PagedAttention" && domain == domains::kMicrosoft) return true;
  bool attention =
      ((op == "MultiHeadAttention" || op == "GroupQueryAttention") &&
       domain == domains::kMicrosoft) ||
      (op == "Attention" && (domain == domains::kDefault || domain == domains::kAiOnnx));
  return attention && node.output_present(1) && node.output_present(2);
}

bool is_layer_end_candidate(const NodeView& node) { return node.op_type() == "Add"; }

bool is_run_mode_graph(const std::vector<NodeView>& nodes) {
  bool packed = false, nbits = false;
  for (const NodeView& node : nodes) {
    std::string op = node.op_type();
    if (op != "PackedMultiHeadAttention" && op != "MatMulNBits") continue;
    if (node.domain() != domains::kMicrosoft) continue;
    (op == "MatMulNBits" ? nbits : packed) = true;
  }
  return packed && nbits;
}

bool force_tile_range(const std::vector<NodeView>& nodes) {
  if (nodes.size() <= 32) return false;
  bool attention = false, nbits8 = false;
  for (const NodeView& node : nodes) {
    std::string op = node.op_type();
    if (op == "MultiHeadAttention" || (op == "Attention" && node.domain().empty())) {
      attention = true;
    }
    if (op == "MatMulNBits" && node.int_attr("bits", 4) == 8) nbits8 = true;
  }
  if (!attention || !nbits8) return false;
  size_t ranges = 0, tiles = 0;
  for (const NodeView& node : nodes) {
    std::string op = node.op_type();
    if (op == "Range") {
      auto delta = node.read_const_scalar_f64(2);
      bool computed = !node.read_const_scalar_f64(0) || !node.read_const_scalar_f64(1);
      if (delta && *delta == 1.0 && computed) ++ranges;
    } else if (op == "Tile") {
      auto repeats = node.input_info(1);
      bool const_repeats = repeats && repeats->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 &&
                           node.is_constant_initializer(1);
      if (!const_repeats) ++tiles;
    }
  }
  return ranges == 1 && tiles == 1;
}

bool forced_claim(const NodeView& node) {
  std::string op = node.op_type();
  return (op == "Tile" || op == "Range") &&
         registry().find(node.domain(), op, node.since_version()) != nullptr;
}

}  // namespace korvane_ep
