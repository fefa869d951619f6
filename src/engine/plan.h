// The plan of one fused subgraph: its prepared nodes, the constants it owns
// and the facts decided once at Compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/element_types.h"
#include "bindings/mlx.h"
#include "registry/attributes.h"
#include "registry/registry.h"

namespace korvane_ep {

// An initializer's data. When array is set (the fixed-width types, built at
// Compile), it is the initializer's one copy, owned by MLX, and data points
// into its buffer, so host reads need no second copy. When owned_bytes is set
// (complex types), data points into it; a STRING initializer's data points at
// its owned_strings (one std::string per element, as ONNX Runtime lays out
// string tensors); otherwise data points into memory ONNX Runtime keeps alive.
struct InitData {
  std::vector<int64_t> dims;
  const void* data = nullptr;
  uint64_t element_count = 0;  // elements, not bytes
  std::shared_ptr<const std::vector<uint8_t>> owned_bytes;
  int32_t elem_type = 0;
  std::shared_ptr<const std::vector<std::string>> owned_strings;
  std::optional<mx::array> array;  // row-major, evaluated
};

enum class TensorKind : uint8_t { GraphInput = 0, Initializer = 1, Intermediate = 2, Absent = 3 };

// One node input.
struct TensorRef {
  std::string name;  // empty for an absent optional input
  TensorKind kind = TensorKind::Absent;
  size_t ort_index = 0;  // kernel-context input index (GraphInput)
  std::optional<InitData> init;  // Initializer only
  bool host_derivable = false;  // computable from shapes alone
  bool stable = false;  // never set as built

  bool absent() const { return kind == TensorKind::Absent; }
};

// One node output.
struct OutRef {
  std::string name;  // empty for an absent optional output
  size_t ort_index = 0;  // kernel-context output index (graph outputs)
  int32_t elem_type = 0;
  bool is_graph_output = false;
};

struct SubgraphDesc;

// One ONNX node prepared at Compile. Lowerings read attributes from the maps.
struct NodeDesc {
  ShapeSafety shape_safety;
  std::string name;  // the ONNX node name
  uint64_t node_index = 0;  // filled only while tracing
  std::string op_type;
  std::string domain;  // "" is the default ONNX domain
  int32_t since_version = 0;
  // The registry row of (domain, op type, since-version), found once when
  // the node is built; null when none matches.
  const RegisteredOp* row = nullptr;
  std::vector<TensorRef> inputs;  // one per slot, absent inputs included
  std::vector<OutRef> outputs;
  std::vector<SubgraphDesc> subgraphs;
  std::unordered_map<std::string, int64_t> int_attrs;
  std::unordered_map<std::string, float> float_attrs;
  std::unordered_map<std::string, std::vector<int64_t>> ints_attrs;
  std::unordered_map<std::string, std::vector<float>> floats_attrs;
  std::unordered_map<std::string, std::string> string_attrs;
  std::unordered_map<std::string, ConstTensor> tensor_attrs;

  NodeDesc(std::string op_type, std::string domain, int32_t since_version, ShapeSafety safety);

  // Attribute reads with the caller's default for a missing name.
  int64_t int_attr(const std::string& key, int64_t def) const;
  float float_attr(const std::string& key, float def) const;
  std::string string_attr(const std::string& key, const std::string& def) const;
  const std::vector<int64_t>* ints_attr(const std::string& key) const;
  const std::vector<float>* floats_attr(const std::string& key) const;
  const ConstTensor* tensor_attr(const std::string& key) const;

  // Input slot i, or null beyond the node's inputs.
  const TensorRef* input(size_t i) const { return i < inputs.size() ? &inputs[i] : nullptr; }
  // Input slot i exists and is not an absent optional input.
  bool has_input(size_t i) const { return i < inputs.size() && !inputs[i].absent(); }
  // Output slot i, or null beyond the node's outputs.
  const OutRef* output(size_t i) const { return i < outputs.size() ? &outputs[i] : nullptr; }
  // Output slot i exists and is named (not an absent optional output).
  bool has_output(size_t i) const { return i < outputs.size() && !outputs[i].name.empty(); }

  // Set by the producer's plan hook, which computes this node's result
  // itself: the lowering binds output 0 to input 0.
  bool absorbed = false;
};

// One control-flow body.
struct SubgraphDesc {
  std::string attr_name;  // "then_branch", "body", ...
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<NodeDesc> nodes;  // execution order
  // Each output as an input reference: an output that no body node produces
  // (an initializer of the body or an outer value) is resolved through it.
  std::vector<TensorRef> output_refs;
};

// One input of a compiled function: a fused-node input by name and index.
struct DynInput {
  std::string name;
  uint64_t ort_index = 0;
};

// A synthetic rotary-row input of a compiled function: the placeholder name
// ("__rope_row__" + cache name) and the cos or sin cache input it is cut from.
struct SynthRope {
  std::string placeholder;
  std::string cache_input;
};

namespace compiled {
struct TracePayload;  // compiled/compiled.h
}  // namespace compiled

enum class CompiledMode : uint8_t { Decode = 0, Prefill = 1, General = 2 };

using CompiledFn = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

// One compiled-path slot: what Compile allowed, what the build decided and
// the compiled function with what it keeps alive.
struct CompiledSubgraph {
  // Declared before the function so the function (which refers to it) goes first.
  std::shared_ptr<compiled::TracePayload> payload;
  std::optional<CompiledFn> closure;
  std::optional<uint64_t> generation_key;  // decode (prefill holds a copy)
  std::vector<DynInput> dyn_inputs;
  std::vector<OutRef> external_outputs;
  std::vector<mx::array> keep;  // arrays of the last trace
  std::vector<SynthRope> rope_rows;
  std::vector<DynInput> recorded_presents;  // present output name, past input index
  std::optional<std::string> spec_key;  // general: control-flow key of this call
  std::map<std::string, int32_t> spec_ids;  // general: key -> id 1..16
  std::unordered_map<uint64_t, mx::array> cross_cache;  // by input index
  int32_t past_key_index = -1;
  int32_t mask_index = -1;
  int32_t total_seq_index = -1;
  int32_t rope_half = 0;  // rotary half width found at build
  // Shapeless slot: the GroupQueryAttention past-buffer dims it was traced
  // with, which its replays keep.
  std::optional<std::vector<int64_t>> traced_kv_dims;
  bool shape_specialized = true;
  bool llm_offsets = false;
  bool rope_rows_on = false;
  bool record_present = false;
  bool contiguous_outputs = true;
  bool enabled = false;
  bool attempted = false;
  bool ready = false;
  bool has_control_flow = false;  // general slot
  bool valid_past_input = false;

  explicit CompiledSubgraph(CompiledMode mode);
};

// What one index range record checks: an input of a node and the inclusive
// range of its values (one range, or one per component of an index tuple).
struct IndexCheck {
  std::string input;
  std::string node;
  std::vector<int64_t> lo;
  std::vector<int64_t> hi;
  bool operator==(const IndexCheck&) const = default;
};

// One fused subgraph, owned by its compute record, used by one thread at a
// time under the record's compute lock.
struct Plan {
  CompiledSubgraph decode{CompiledMode::Decode};
  CompiledSubgraph prefill{CompiledMode::Prefill};
  CompiledSubgraph general{CompiledMode::General};
  std::vector<NodeDesc> nodes;  // topological order
  // The step facts of the first node whose registry row has a family's hooks.
  const StepFamily* step_family = nullptr;
  PlanStepFacts step;
  // Constants that live as long as the plan.
  std::unordered_map<std::string, mx::array> const_cache;
  bool dedicated_decode_stream = false;
  bool batch_one_decode = false;
  bool uses_float64 = false;
  bool stable_cross_cache = true;
  // Index checks of this plan's lowerings, append-only: a range record
  // carries its position here.
  std::vector<IndexCheck> index_checks;
  // Names this plan for the whole process; never reused.
  const uint64_t id;

  explicit Plan(std::vector<NodeDesc> node_list);

  const mx::array* cache_find(const std::string& key) const;
  // Stores under key, dropping what the key held before.
  const mx::array& cache_store(std::string key, mx::array a);
};

// Some node carries a control-flow body (bodies live only inside such nodes).
bool any_control_flow(const std::vector<NodeDesc>& nodes);

// Constant-cache key of an initializer: the name, or for plan-owned bytes the
// name, a NUL and the data address ("0x..."), so two plans never share one.
std::string initializer_cache_key(const std::string& name, const InitData& init);

// Element count of ONNX dims; none for a negative dimension or a count that
// overflows 64 bits.
std::optional<uint64_t> checked_element_count(const std::vector<int64_t>& dims);

}  // namespace korvane_ep
