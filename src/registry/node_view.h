// Read-only view of one ONNX Runtime graph node. No query fails: an answer
// ONNX Runtime cannot give reads as absent, empty, 0, false or the caller's
// default, and every error status is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/ort_api.h"
#include "registry/text.h"

namespace korvane_ep {

class GraphView;

// Shape and element type of a tensor value; negative dimensions are dynamic.
struct TensorInfo {
  std::vector<int64_t> shape;
  int32_t elem_type = 0;
  // False when the rank itself is unknown (shape then reads as empty, like a
  // scalar's).
  bool has_shape = true;
};

// The type of one graph value.
struct ValueKind {
  enum class Tag : uint8_t { Tensor = 0, Sequence = 1, Optional = 2, Other = 3 };
  Tag tag = Tag::Other;
  TensorInfo tensor;  // Tensor only
  std::shared_ptr<const ValueKind> inner;  // Sequence element / Optional content

  static ValueKind make_tensor(TensorInfo info) {
    ValueKind k;
    k.tag = Tag::Tensor;
    k.tensor = std::move(info);
    return k;
  }
  static ValueKind make_sequence(ValueKind element) {
    ValueKind k;
    k.tag = Tag::Sequence;
    k.inner = std::make_shared<const ValueKind>(std::move(element));
    return k;
  }
  static ValueKind make_optional(ValueKind contained) {
    ValueKind k;
    k.tag = Tag::Optional;
    k.inner = std::make_shared<const ValueKind>(std::move(contained));
    return k;
  }
  static ValueKind other() { return ValueKind{}; }

  bool is_tensor() const { return tag == Tag::Tensor; }
  // "tensor", "sequence", "optional" or "non-tensor container".
  const char* word() const;
};

// Classifies a type-information handle (null or unreadable gives Other).
ValueKind type_info_kind(const OrtApi* api, const OrtTypeInfo* info);

class NodeView {
 public:
  NodeView(const OrtApi* api, const OrtNode* node) : api_(api), node_(node) {}

  // A view that reads each tensor value of unknown rank as a rank of dynamic
  // (-1) dimensions instead of as an empty shape: the rank of value slot k
  // (inputs first, then outputs) is (first + k * step) mod the probe's count
  // of ranks. has_shape stays false.
  struct RankProbe {
    size_t first = 0;
    size_t step = 0;
  };
  NodeView probing(RankProbe probe) const {
    NodeView v = *this;
    v.probe_ = probe;
    v.probing_ = true;
    return v;
  }
  // The ranks a probe assigns, in order.
  static const std::vector<size_t>& probe_ranks();
  // A view that sets *seen when a read of it returns tensor information
  // without a shape.
  NodeView watching(bool* seen) const {
    NodeView v = *this;
    v.unknown_seen_ = seen;
    return v;
  }

  const OrtApi* api() const { return api_; }
  const OrtNode* node() const { return node_; }

  // Identity.
  std::string op_type() const;
  std::string domain() const;
  std::string name() const;
  int32_t since_version() const;

  // Value lists; indices count absent optional values.
  size_t num_inputs() const;
  size_t num_outputs() const;
  std::vector<const OrtValueInfo*> inputs_raw() const;
  std::vector<const OrtValueInfo*> outputs_raw() const;
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;
  // Outer-scope values a control-flow node's bodies read (none for other
  // nodes, or when the table lacks the query).
  std::vector<std::string> implicit_input_names() const;
  bool input_present(size_t i) const;
  bool output_present(size_t i) const;
  std::optional<TensorInfo> input_info(size_t i) const;
  std::optional<TensorInfo> output_info(size_t i) const;
  std::optional<ValueKind> input_kind(size_t i) const;
  std::optional<ValueKind> output_kind(size_t i) const;
  // Control-flow bodies as (attribute name, body), in ONNX Runtime's order.
  std::vector<std::pair<std::string, GraphView>> subgraphs() const;

  // Attributes (a name holding a NUL counts as absent).
  int64_t int_attr(const std::string& name, int64_t dflt) const;
  float float_attr(const std::string& name, float dflt) const;
  std::optional<float> float_attr_opt(const std::string& name) const;
  std::string string_attr(const std::string& name, const std::string& dflt) const;
  std::optional<std::vector<std::string>> strings_attr(const std::string& name) const;
  std::optional<std::vector<int64_t>> ints_attr(const std::string& name) const;
  std::optional<std::vector<float>> floats_attr(const std::string& name) const;
  bool has_attr(const std::string& name) const;
  int32_t attr_type(const std::string& name) const;
  std::optional<int32_t> attr_tensor_dtype(const std::string& name) const;

  // Constant inputs.
  bool is_constant_initializer(size_t i) const;
  bool input_is_host_readable(size_t i) const;
  // True when the node lives in a control-flow body (its graph has a parent
  // node); false when that cannot be read.
  bool in_body() const;
  bool is_const_int64(size_t i) const;
  bool is_const_int_tensor(size_t i) const;
  std::optional<std::vector<int64_t>> read_const_int64(size_t i) const;
  std::optional<std::vector<int64_t>> read_const_ints_any(size_t i) const;
  std::optional<std::vector<float>> read_const_f32(size_t i) const;
  std::optional<double> read_const_scalar_f64(size_t i) const;
  std::optional<int64_t> const_scalar_i64(size_t i) const;
  // The bytes of a one-element constant initializer input whose value holds
  // elem_type, or null.
  const void* const_scalar_bytes(size_t i, int32_t elem_type) const;

 private:
  const OrtValueInfo* input_handle(size_t i) const;
  const OrtValueInfo* output_handle(size_t i) const;
  void probe_rank(std::optional<TensorInfo>& info, bool output, size_t i) const;
  void probe_kind(std::optional<ValueKind>& kind, bool output, size_t i) const;

  const OrtApi* api_;
  const OrtNode* node_;
  RankProbe probe_;
  bool probing_ = false;
  bool* unknown_seen_ = nullptr;
};

// Helpers shared with the graph view: run one host call, releasing a failing
// status; return whether it succeeded. An empty slot throws (the guard reports).
namespace ort_view {
bool ok(const OrtApi* api, OrtStatus* status);
std::string value_name(const OrtApi* api, const OrtValueInfo* value);
std::optional<TensorInfo> value_tensor_info(const OrtApi* api, const OrtValueInfo* value);
std::optional<ValueKind> value_kind(const OrtApi* api, const OrtValueInfo* value);
}  // namespace ort_view

}  // namespace korvane_ep
