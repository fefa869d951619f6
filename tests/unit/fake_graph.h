// Fake ONNX Runtime graphs for unit tests and benchmarks: nodes, value infos,
// type infos, attributes and initializers held by the test, reached through
// an API table built on fake_ort::make_api. Any slot can be made to fail by
// name; every status, type info and shape info handed out is counted so a
// test can check that the code under test released them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fake_ort.h"

namespace fake_graph {

// Declared early because Value points to Node and Node points to Graph.
struct Graph;
struct Node;

// Tensor type and shape; also the fake OrtTensorTypeAndShapeInfo.
struct ShapeInfo {
  // The ONNX element type number, handed out by elem_type as it stands.
  int32_t elem = 1;
  std::vector<int64_t> dims;
  bool has_shape = true;  // false: the rank itself is unknown
};

// Dimensions {kNoShape} give a tensor value without shape information.
constexpr int64_t kNoShape = -9;

// Also the fake OrtTypeInfo.
struct TypeInfo {
  ONNXType kind = ONNX_TYPE_TENSOR;
  ShapeInfo tensor;
  // Null for a tensor. sequence_element and optional_contained follow it without a check, so those
  // kinds should be built with the helpers below. Copies of a TypeInfo share the inner one.
  std::shared_ptr<TypeInfo> inner;  // sequence element / optional content

  // The marker works as the whole list: {kNoShape} gives an unknown rank, while {} gives a known
  // rank of 0, a scalar.
  static TypeInfo tensor_of(int32_t elem, std::vector<int64_t> dims) {
    TypeInfo t;
    if (dims == std::vector<int64_t>{kNoShape}) {
      t.tensor = {elem, {}, false};
    } else {
      t.tensor = {elem, std::move(dims)};
    }
    return t;
  }
  static TypeInfo sequence_of(TypeInfo element) {
    TypeInfo t;
    t.kind = ONNX_TYPE_SEQUENCE;
    t.inner = std::make_shared<TypeInfo>(std::move(element));
    return t;
  }
  static TypeInfo optional_of(TypeInfo contained) {
    TypeInfo t;
    t.kind = ONNX_TYPE_OPTIONAL;
    t.inner = std::make_shared<TypeInfo>(std::move(contained));
    return t;
  }
};

// Also the fake OrtValue of an initializer or tensor attribute.
struct TensorData {
  ShapeInfo shape;
  std::vector<uint8_t> bytes;
  // Makes the data slots answer null with a success status, even if bytes is filled.
  bool null_data = false;

  // Copies the raw bytes of values, so six floats give 24 bytes. Neither elem nor dims is checked
  // against T or the number of values, which lets a test label data with a type that does not fit
  // it.
  template <typename T>
  static TensorData of(int32_t elem, std::vector<int64_t> dims, const std::vector<T>& values) {
    TensorData d;
    d.shape = {elem, std::move(dims)};
    const auto* p = reinterpret_cast<const uint8_t*>(values.data());
    d.bytes.assign(p, p + values.size() * sizeof(T));
    return d;
  }
};

// Also the fake OrtValueInfo.
struct Value {
  std::string name;
  // Without a type, value_type answers null and still succeeds.
  std::optional<TypeInfo> type;
  // Borrowed, set by Graph::add. It stays null for a value that no node outputs, such as a graph
  // input.
  Node* producer = nullptr;
  // Separate from init, so a test can have an initializer that is not constant.
  bool constant = false;
  // Having data here is what makes a value an initializer for initializers_of.
  std::optional<TensorData> init;
};

// Also the fake OrtOpAttr. `raw` is what ReadOpAttr delivers for STRING,
// STRINGS and INTS (built by the helpers as ONNX Runtime lays it out).
struct Attr {
  std::string name;
  // read_attr refuses a read whose requested type differs from this one.
  OrtOpAttrType type = ORT_OP_ATTR_UNDEFINED;
  int64_t i = 0;
  float f = 0;
  std::string raw;
  std::optional<TensorData> tensor;
};

// Also the fake OrtNode.
struct Node {
  std::string op_type;
  std::string domain;
  std::string name;
  int since_version = 17;
  std::vector<Value*> inputs;  // null for an absent optional input
  std::vector<Value*> outputs;
  // A deque, because the slots hand out pointers to its elements and push_back on a deque leaves
  // existing elements where they are.
  std::deque<Attr> attrs;
  // The attribute name and a borrowed graph that must outlive its use here. The graph's parent
  // field is separate: a test that needs graph_parent to answer has to set it.
  std::vector<std::pair<std::string, Graph*>> subgraphs;

  // The attr helpers return the node so that calls can be chained. The initializer order is name,
  // type, i, f, raw, tensor, with the fields that do not apply left empty.
  Node& attr_int(const std::string& n, int64_t v) {
    attrs.push_back({n, ORT_OP_ATTR_INT, v, 0, {}, {}});
    return *this;
  }
  Node& attr_float(const std::string& n, float v) {
    attrs.push_back({n, ORT_OP_ATTR_FLOAT, 0, v, {}, {}});
    return *this;
  }
  // ONNX Runtime writes a string with its terminating NUL.
  Node& attr_string(const std::string& n, const std::string& v) {
    // "mode" is stored as 5 bytes, and an empty string as 1, so it does not take the zero-length
    // path in read_attr. The NUL is built as a one-character string because appending the literal
    // "\0" would add nothing.
    attrs.push_back({n, ORT_OP_ATTR_STRING, 0, 0, v + std::string(1, '\0'), {}});
    return *this;
  }
  // Each entry followed by a NUL.
  Node& attr_strings(const std::string& n, const std::vector<std::string>& v) {
    std::string raw;
    // {"a", "", "b"} becomes 5 bytes: a, NUL, NUL, b, NUL. The empty entry survives as a NUL of
    // its own.
    for (const auto& s : v) raw += s + std::string(1, '\0');
    attrs.push_back({n, ORT_OP_ATTR_STRINGS, 0, 0, raw, {}});
    return *this;
  }
  // Stores the bytes as given, without adding a NUL, so a test can present malformed values such
  // as invalid UTF-8.
  Node& attr_raw(const std::string& n, OrtOpAttrType t, std::string raw) {
    attrs.push_back({n, t, 0, 0, std::move(raw), {}});
    return *this;
  }
  Node& attr_ints(const std::string& n, const std::vector<int64_t>& v) {
    // The integers are stored in host byte order, 8 bytes each: {1, -1} gives 16 bytes and an
    // empty list gives an empty raw.
    std::string raw(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(int64_t));
    attrs.push_back({n, ORT_OP_ATTR_INTS, 0, 0, raw, {}});
    return *this;
  }
  Node& attr_tensor(const std::string& n, TensorData t) {
    attrs.push_back({n, ORT_OP_ATTR_TENSOR, 0, 0, {}, std::move(t)});
    return *this;
  }
};

// Also the fake OrtGraph.
struct Graph {
  // Nodes and values live in deques because handles, producers and index all keep raw pointers to
  // them while the graph grows. A copied Graph would still point into the one it was copied from,
  // so use it in place.
  std::deque<Node> nodes;
  std::deque<Value> values;
  std::vector<Value*> inputs;
  std::vector<Value*> outputs;
  // Null for a top-level graph; graph_parent then hands out null.
  Node* parent = nullptr;
  // Custom metadata value of "ep_korvane.layer_boundary_outputs", if any.
  std::optional<std::string> layer_metadata;
  // Finds values by name, so that naming one in several add calls refers to the same object.
  std::unordered_map<std::string, Value*> index;

  // The value of that name, made on first use.
  Value* value(const std::string& name) {
    auto it = index.find(name);
    if (it != index.end()) return it->second;
    values.push_back(Value{name, std::nullopt, nullptr, false, std::nullopt});
    index.emplace(name, &values.back());
    // The pointer stays good after later calls, since the deque does not move its elements.
    return &values.back();
  }
  Value* tensor(const std::string& name, int32_t elem, std::vector<int64_t> dims) {
    // An existing value keeps its identity and gets the new type, so nodes that already use the
    // name see the change.
    Value* v = value(name);
    v->type = TypeInfo::tensor_of(elem, std::move(dims));
    return v;
  }
  Value* input(const std::string& name, int32_t elem, std::vector<int64_t> dims) {
    Value* v = tensor(name, elem, std::move(dims));
    // Each call appends, so declaring the same name twice lists it twice.
    inputs.push_back(v);
    return v;
  }
  Value* initializer(const std::string& name, TensorData data, bool constant = true) {
    // The type is taken from the data's own shape, and this must happen before data is moved from
    // below. The value is not added to inputs.
    Value* v = tensor(name, data.shape.elem, data.shape.dims);
    v->constant = constant;
    v->init = std::move(data);
    return v;
  }
  // A node over named values ("" is an absent optional value).
  Node& add(const std::string& op, const std::vector<std::string>& ins,
            const std::vector<std::string>& outs, const std::string& name = "") {
    // The node goes into the deque before it is filled, because each output's producer must point
    // at the node's final address and not at a local.
    nodes.push_back(Node{});
    Node& n = nodes.back();
    n.op_type = op;
    n.name = name;
    for (const auto& s : ins) n.inputs.push_back(s.empty() ? nullptr : value(s));
    for (const auto& s : outs) {
      Value* v = s.empty() ? nullptr : value(s);
      // If two nodes output the same name, the later one becomes the producer.
      if (v != nullptr) v->producer = &n;
      n.outputs.push_back(v);
    }
    return n;
  }
};

// ---- Handle casts --------------------------------------------------------

inline Node* node_of(const OrtNode* n) { return reinterpret_cast<Node*>(const_cast<OrtNode*>(n)); }
inline const OrtNode* handle(const Node* n) { return reinterpret_cast<const OrtNode*>(n); }
inline Graph* graph_of(const OrtGraph* g) {
  return reinterpret_cast<Graph*>(const_cast<OrtGraph*>(g));
}
inline const OrtGraph* handle(const Graph* g) { return reinterpret_cast<const OrtGraph*>(g); }
inline Value* value_of(const OrtValueInfo* v) {
  return reinterpret_cast<Value*>(const_cast<OrtValueInfo*>(v));
}
inline const OrtValueInfo* handle(const Value* v) { return reinterpret_cast<const OrtValueInfo*>(v); }
inline TypeInfo* type_of(const OrtTypeInfo* t) {
  return reinterpret_cast<TypeInfo*>(const_cast<OrtTypeInfo*>(t));
}
inline ShapeInfo* shape_of(const OrtTensorTypeAndShapeInfo* s) {
  return reinterpret_cast<ShapeInfo*>(const_cast<OrtTensorTypeAndShapeInfo*>(s));
}
// Serves both the borrowed data of an initializer and the heap copies made by attr_tensor_value.
inline TensorData* data_of(const OrtValue* v) {
  return reinterpret_cast<TensorData*>(const_cast<OrtValue*>(v));
}
inline Attr* attr_of(const OrtOpAttr* a) { return reinterpret_cast<Attr*>(const_cast<OrtOpAttr*>(a)); }

// ---- Fault injection and leak counts --------------------------------------

struct State {
  std::set<std::string> failing;  // slot names that answer with an error status
  // Raised by make_error and lowered by release_status. The other counts work in the same pairs,
  // so zero at the end of a test means that what was handed out has been given back.
  int live_statuses = 0;
  int live_type_infos = 0;
  int live_shape_infos = 0;
  int live_values = 0;
  // Counts handles alone, since graph_metadata allocates nothing.
  int live_metadata = 0;
};
// The static local of an inline function is one object for the whole program, so each source file
// that includes this header shares the same state.
inline State& state() {
  static State s;
  return s;
}
// Clears the injected failures together with the counts. Objects still alive are not freed, and
// releasing them later would drive a count below zero.
inline void reset() { state() = State{}; }
inline OrtStatus* make_error(const char* what) {
  ++state().live_statuses;
  return fake_ort::create_status(ORT_FAIL, what);
}
// Placed first in a slot, so an injected failure returns before the out parameter is written or a
// count is raised. The slot name doubles as the error text.
#define FAKE_GRAPH_FAIL(slot) \
  if (::fake_graph::state().failing.count(slot)) return ::fake_graph::make_error(slot)

inline void release_status(OrtStatus* s) {
  --state().live_statuses;
  delete s;
}

// ---- Slots ---------------------------------------------------------------

inline OrtStatus* graph_num_nodes(const OrtGraph* g, size_t* out) {
  FAKE_GRAPH_FAIL("Graph_GetNumNodes");
  *out = graph_of(g)->nodes.size();
  return nullptr;
}
inline OrtStatus* graph_nodes(const OrtGraph* g, const OrtNode** out, size_t n) {
  FAKE_GRAPH_FAIL("Graph_GetNodes");
  auto& nodes = graph_of(g)->nodes;
  // Bounded by the caller's room and by the real count; entries past the end are left as they
  // were. The order is that of the add calls, which need not follow the edges.
  for (size_t k = 0; k < n && k < nodes.size(); ++k) out[k] = handle(&nodes[k]);
  return nullptr;
}
inline OrtStatus* graph_parent(const OrtGraph* g, const OrtNode** out) {
  FAKE_GRAPH_FAIL("Graph_GetParentNode");
  *out = handle(graph_of(g)->parent);
  return nullptr;
}
inline OrtStatus* graph_metadata(const OrtGraph* g, OrtModelMetadata** out) {
  FAKE_GRAPH_FAIL("Graph_GetModelMetadata");
  // The handle is the graph itself, which lookup_metadata casts back. It must go to
  // ReleaseModelMetadata to balance the count, but there is no memory to free.
  ++state().live_metadata;
  *out = reinterpret_cast<OrtModelMetadata*>(graph_of(g));
  return nullptr;
}
inline void release_metadata(OrtModelMetadata*) { --state().live_metadata; }
inline void* alloc_fn(OrtAllocator*, size_t n) { return std::malloc(n); }
inline void free_fn(OrtAllocator*, void* p) { std::free(p); }
inline OrtStatus* default_allocator(OrtAllocator** out) {
  FAKE_GRAPH_FAIL("GetAllocatorWithDefaultOptions");
  // Static, so the pointer handed out stays valid after the call.
  static OrtAllocator alloc{1, alloc_fn, free_fn, nullptr};
  *out = &alloc;
  return nullptr;
}
inline OrtStatus* lookup_metadata(const OrtModelMetadata* md, OrtAllocator*, const char* key,
                                  char** value) {
  FAKE_GRAPH_FAIL("ModelMetadataLookupCustomMetadataMap");
  const auto* g = reinterpret_cast<const Graph*>(md);
  *value = nullptr;
  // Another key, or a graph without metadata, leaves the value null and still reports success.
  if (std::string(key) == "ep_korvane.layer_boundary_outputs" && g->layer_metadata) {
    *value = static_cast<char*>(std::malloc(g->layer_metadata->size() + 1));
    std::memcpy(*value, g->layer_metadata->c_str(), g->layer_metadata->size() + 1);
  }
  return nullptr;
}
inline OrtStatus* graph_num_inputs(const OrtGraph* g, size_t* out) {
  FAKE_GRAPH_FAIL("Graph_GetNumInputs");
  *out = graph_of(g)->inputs.size();
  return nullptr;
}
inline OrtStatus* graph_inputs(const OrtGraph* g, const OrtValueInfo** out, size_t n) {
  FAKE_GRAPH_FAIL("Graph_GetInputs");
  // Not bounded by the real count, so n must come from graph_num_inputs.
  for (size_t k = 0; k < n; ++k) out[k] = handle(graph_of(g)->inputs[k]);
  return nullptr;
}
inline OrtStatus* graph_num_outputs(const OrtGraph* g, size_t* out) {
  FAKE_GRAPH_FAIL("Graph_GetNumOutputs");
  *out = graph_of(g)->outputs.size();
  return nullptr;
}
inline OrtStatus* graph_outputs(const OrtGraph* g, const OrtValueInfo** out, size_t n) {
  FAKE_GRAPH_FAIL("Graph_GetOutputs");
  for (size_t k = 0; k < n; ++k) out[k] = handle(graph_of(g)->outputs[k]);
  return nullptr;
}

inline OrtStatus* node_name(const OrtNode* n, const char** out) {
  FAKE_GRAPH_FAIL("Node_GetName");
  *out = node_of(n)->name.c_str();
  return nullptr;
}
inline OrtStatus* node_op_type(const OrtNode* n, const char** out) {
  FAKE_GRAPH_FAIL("Node_GetOperatorType");
  *out = node_of(n)->op_type.c_str();
  return nullptr;
}
inline OrtStatus* node_domain(const OrtNode* n, const char** out) {
  FAKE_GRAPH_FAIL("Node_GetDomain");
  *out = node_of(n)->domain.c_str();
  return nullptr;
}
inline OrtStatus* node_since(const OrtNode* n, int* out) {
  FAKE_GRAPH_FAIL("Node_GetSinceVersion");
  *out = node_of(n)->since_version;
  return nullptr;
}
inline OrtStatus* node_num_inputs(const OrtNode* n, size_t* out) {
  FAKE_GRAPH_FAIL("Node_GetNumInputs");
  *out = node_of(n)->inputs.size();
  return nullptr;
}
inline OrtStatus* node_inputs(const OrtNode* n, const OrtValueInfo** out, size_t k) {
  FAKE_GRAPH_FAIL("Node_GetInputs");
  // An absent optional input is a null pointer in the node and reaches the caller as a null
  // handle.
  for (size_t i = 0; i < k; ++i) out[i] = handle(node_of(n)->inputs[i]);
  return nullptr;
}
inline OrtStatus* node_num_outputs(const OrtNode* n, size_t* out) {
  FAKE_GRAPH_FAIL("Node_GetNumOutputs");
  *out = node_of(n)->outputs.size();
  return nullptr;
}
inline OrtStatus* node_outputs(const OrtNode* n, const OrtValueInfo** out, size_t k) {
  FAKE_GRAPH_FAIL("Node_GetOutputs");
  for (size_t i = 0; i < k; ++i) out[i] = handle(node_of(n)->outputs[i]);
  return nullptr;
}
inline OrtStatus* node_attr_by_name(const OrtNode* n, const char* name, const OrtOpAttr** out) {
  FAKE_GRAPH_FAIL("Node_GetAttributeByName");
  // Returns the first attribute with that name, as a borrowed pointer.
  for (Attr& a : node_of(n)->attrs) {
    if (a.name == name) {
      *out = reinterpret_cast<const OrtOpAttr*>(&a);
      return nullptr;
    }
  }
  // ONNX Runtime reports a missing attribute as an error.
  return make_error("attribute not found");
}
inline OrtStatus* node_num_subgraphs(const OrtNode* n, size_t* out) {
  FAKE_GRAPH_FAIL("Node_GetNumSubgraphs");
  *out = node_of(n)->subgraphs.size();
  return nullptr;
}
inline OrtStatus* node_subgraphs(const OrtNode* n, const OrtGraph** graphs, size_t k,
                                 const char** names) {
  FAKE_GRAPH_FAIL("Node_GetSubgraphs");
  for (size_t i = 0; i < k; ++i) {
    graphs[i] = handle(node_of(n)->subgraphs[i].second);
    // The caller may pass null if it does not want the names.
    if (names != nullptr) names[i] = node_of(n)->subgraphs[i].first.c_str();
  }
  return nullptr;
}
inline OrtStatus* attr_type(const OrtOpAttr* a, OrtOpAttrType* out) {
  FAKE_GRAPH_FAIL("OpAttr_GetType");
  *out = attr_of(a)->type;
  return nullptr;
}
inline OrtStatus* attr_name(const OrtOpAttr* a, const char** out) {
  FAKE_GRAPH_FAIL("OpAttr_GetName");
  *out = attr_of(a)->name.c_str();
  return nullptr;
}
// Follows ONNX Runtime: a buffer that is too small gets the required size
// and an error status.
inline OrtStatus* read_attr(const OrtOpAttr* a, OrtOpAttrType type, void* data, size_t len,
                            size_t* out) {
  FAKE_GRAPH_FAIL("ReadOpAttr");
  Attr* at = attr_of(a);
  if (type != at->type) return make_error("attribute type mismatch");
  switch (type) {
    case ORT_OP_ATTR_INT:
      *out = 8;
      // The size has been written already, so a call with a null buffer works as a size query: it
      // gets 8 and an error status that still has to be released.
      if (len < 8 || data == nullptr) return make_error("buffer too small");
      std::memcpy(data, &at->i, 8);
      return nullptr;
    case ORT_OP_ATTR_FLOAT:
      *out = 4;
      if (len < 4 || data == nullptr) return make_error("buffer too small");
      std::memcpy(data, &at->f, 4);
      return nullptr;
    default:
      *out = at->raw.size();
      // An empty value succeeds at once with size 0, even with a null buffer. This is how an empty
      // INTS list can be told from a failed read.
      if (at->raw.empty()) return nullptr;
      if (len < at->raw.size() || data == nullptr) return make_error("buffer too small");
      // Fails the copying call while the size query before it behaves as usual, so a test can
      // reach the caller's second error path.
      if (state().failing.count("ReadOpAttr:data")) return make_error("ReadOpAttr:data");
      std::memcpy(data, at->raw.data(), at->raw.size());
      return nullptr;
  }
}
inline OrtStatus* attr_tensor_value(const OrtOpAttr* a, OrtValue** out) {
  FAKE_GRAPH_FAIL("OpAttr_GetTensorAttributeAsOrtValue");
  Attr* at = attr_of(a);
  if (!at->tensor) return make_error("not a tensor attribute");
  ++state().live_values;
  *out = reinterpret_cast<OrtValue*>(new TensorData(*at->tensor));
  return nullptr;
}
inline void release_value(OrtValue* v) {
  --state().live_values;
  delete data_of(v);
}

inline OrtStatus* value_name(const OrtValueInfo* v, const char** out) {
  FAKE_GRAPH_FAIL("GetValueInfoName");
  *out = value_of(v)->name.c_str();
  return nullptr;
}
inline OrtStatus* value_type(const OrtValueInfo* v, const OrtTypeInfo** out) {
  FAKE_GRAPH_FAIL("GetValueInfoTypeInfo");
  Value* val = value_of(v);
  *out = val->type ? reinterpret_cast<const OrtTypeInfo*>(&*val->type) : nullptr;
  return nullptr;
}
inline OrtStatus* value_producer(const OrtValueInfo* v, const OrtNode** out, size_t* index) {
  FAKE_GRAPH_FAIL("ValueInfo_GetValueProducer");
  *out = handle(value_of(v)->producer);
  // The output position is given as 0 whichever output of the producer the value is.
  if (index != nullptr) *index = 0;
  return nullptr;
}
inline OrtStatus* value_initializer(const OrtValueInfo* v, const OrtValue** out) {
  FAKE_GRAPH_FAIL("ValueInfo_GetInitializerValue");
  Value* val = value_of(v);
  *out = val->init ? reinterpret_cast<const OrtValue*>(&*val->init) : nullptr;
  return nullptr;
}
inline OrtStatus* value_is_constant(const OrtValueInfo* v, bool* out) {
  FAKE_GRAPH_FAIL("ValueInfo_IsConstantInitializer");
  *out = value_of(v)->constant;
  return nullptr;
}

inline OrtStatus* onnx_type(const OrtTypeInfo* t, ONNXType* out) {
  FAKE_GRAPH_FAIL("GetOnnxTypeFromTypeInfo");
  *out = type_of(t)->kind;
  return nullptr;
}
inline OrtStatus* cast_tensor(const OrtTypeInfo* t, const OrtTensorTypeAndShapeInfo** out) {
  FAKE_GRAPH_FAIL("CastTypeInfoToTensorInfo");
  *out = type_of(t)->kind == ONNX_TYPE_TENSOR
             ? reinterpret_cast<const OrtTensorTypeAndShapeInfo*>(&type_of(t)->tensor)
             : nullptr;
  return nullptr;
}
// Sequence and optional infos are the type info itself.
inline OrtStatus* cast_sequence(const OrtTypeInfo* t, const OrtSequenceTypeInfo** out) {
  // The kind is not checked here, so ask onnx_type first; cast_optional works the same way.
  FAKE_GRAPH_FAIL("CastTypeInfoToSequenceTypeInfo");
  *out = reinterpret_cast<const OrtSequenceTypeInfo*>(t);
  return nullptr;
}
inline OrtStatus* sequence_element(const OrtSequenceTypeInfo* s, OrtTypeInfo** out) {
  FAKE_GRAPH_FAIL("GetSequenceElementType");
  auto* t = reinterpret_cast<TypeInfo*>(const_cast<OrtSequenceTypeInfo*>(s));
  ++state().live_type_infos;
  *out = reinterpret_cast<OrtTypeInfo*>(new TypeInfo(*t->inner));
  return nullptr;
}
inline OrtStatus* cast_optional(const OrtTypeInfo* t, const OrtOptionalTypeInfo** out) {
  FAKE_GRAPH_FAIL("CastTypeInfoToOptionalTypeInfo");
  *out = reinterpret_cast<const OrtOptionalTypeInfo*>(t);
  return nullptr;
}
inline OrtStatus* optional_contained(const OrtOptionalTypeInfo* o, OrtTypeInfo** out) {
  FAKE_GRAPH_FAIL("GetOptionalContainedTypeInfo");
  auto* t = reinterpret_cast<TypeInfo*>(const_cast<OrtOptionalTypeInfo*>(o));
  ++state().live_type_infos;
  *out = reinterpret_cast<OrtTypeInfo*>(new TypeInfo(*t->inner));
  return nullptr;
}
inline void release_type_info(OrtTypeInfo* t) {
  --state().live_type_infos;
  delete type_of(t);
}

inline OrtStatus* elem_type(const OrtTensorTypeAndShapeInfo* s, ONNXTensorElementDataType* out) {
  FAKE_GRAPH_FAIL("GetTensorElementType");
  *out = static_cast<ONNXTensorElementDataType>(shape_of(s)->elem);
  return nullptr;
}
// Returns a plain bool with no status, so it has no place for an injected failure.
inline bool has_shape(const OrtTensorTypeAndShapeInfo* s) { return shape_of(s)->has_shape; }
inline OrtStatus* dims_count(const OrtTensorTypeAndShapeInfo* s, size_t* out) {
  FAKE_GRAPH_FAIL("GetDimensionsCount");
  *out = shape_of(s)->dims.size();
  return nullptr;
}
inline OrtStatus* dims(const OrtTensorTypeAndShapeInfo* s, int64_t* v, size_t n) {
  FAKE_GRAPH_FAIL("GetDimensions");
  for (size_t k = 0; k < n && k < shape_of(s)->dims.size(); ++k) v[k] = shape_of(s)->dims[k];
  return nullptr;
}
inline OrtStatus* element_count(const OrtTensorTypeAndShapeInfo* s, size_t* out) {
  FAKE_GRAPH_FAIL("GetTensorShapeElementCount");
  // Starting from 1 makes a scalar, which has no dims, count as one element. {2, 3} gives 6 and a
  // 0 among the dims gives 0.
  size_t c = 1;
  for (int64_t d : shape_of(s)->dims) c *= static_cast<size_t>(d);
  *out = c;
  return nullptr;
}
inline OrtStatus* type_and_shape(const OrtValue* v, OrtTensorTypeAndShapeInfo** out) {
  FAKE_GRAPH_FAIL("GetTensorTypeAndShape");
  ++state().live_shape_infos;
  *out = reinterpret_cast<OrtTensorTypeAndShapeInfo*>(new ShapeInfo(data_of(v)->shape));
  return nullptr;
}
inline void release_shape_info(OrtTensorTypeAndShapeInfo* s) {
  --state().live_shape_infos;
  delete shape_of(s);
}
inline OrtStatus* tensor_data(const OrtValue* v, const void** out) {
  FAKE_GRAPH_FAIL("GetTensorData");
  *out = data_of(v)->null_data ? nullptr : data_of(v)->bytes.data();
  return nullptr;
}
inline OrtStatus* tensor_mutable_data(OrtValue* v, void** out) {
  FAKE_GRAPH_FAIL("GetTensorMutableData");
  *out = data_of(v)->null_data ? nullptr : data_of(v)->bytes.data();
  return nullptr;
}

inline OrtStatus* node_num_attributes(const OrtNode* n, size_t* out) {
  FAKE_GRAPH_FAIL("Node_GetNumAttributes");
  *out = node_of(n)->attrs.size();
  return nullptr;
}
inline OrtStatus* node_attributes(const OrtNode* n, const OrtOpAttr** out, size_t k) {
  FAKE_GRAPH_FAIL("Node_GetAttributes");
  auto& attrs = node_of(n)->attrs;
  for (size_t i = 0; i < k && i < attrs.size(); ++i) out[i] = reinterpret_cast<const OrtOpAttr*>(&attrs[i]);
  return nullptr;
}

// Initializers are the graph's values that hold data, in creation order.
inline std::vector<Value*> initializers_of(const OrtGraph* g) {
  std::vector<Value*> out;
  // Creation order means the first time a name was used, not the call to initializer: a value
  // first named in add keeps that earlier place. Initializers marked as not constant are included.
  for (auto& v : graph_of(g)->values) {
    if (v.init) out.push_back(&v);
  }
  return out;
}
inline OrtStatus* graph_num_initializers(const OrtGraph* g, size_t* out) {
  FAKE_GRAPH_FAIL("Graph_GetNumInitializers");
  *out = initializers_of(g).size();
  return nullptr;
}
inline OrtStatus* graph_initializers(const OrtGraph* g, const OrtValueInfo** out, size_t k) {
  FAKE_GRAPH_FAIL("Graph_GetInitializers");
  // The list is rebuilt on each call, so it matches the count from graph_num_initializers as long
  // as the graph is not changed in between.
  auto v = initializers_of(g);
  for (size_t i = 0; i < k && i < v.size(); ++i) out[i] = handle(v[i]);
  return nullptr;
}

#undef FAKE_GRAPH_FAIL

// A table whose graph, node, value-info, type and attribute slots serve the
// fake graph objects; the state is reset.
inline std::unique_ptr<OrtApi> make_api() {
  // Names put into state().failing before this call are lost, so set up failures after making the
  // table.
  reset();
  auto api = fake_ort::make_api();
  // Replaces the base table's release so that statuses from make_error are counted down again.
  api->ReleaseStatus = release_status;
  api->Graph_GetNumNodes = graph_num_nodes;
  api->Graph_GetNodes = graph_nodes;
  api->Graph_GetParentNode = graph_parent;
  api->Graph_GetModelMetadata = graph_metadata;
  api->ReleaseModelMetadata = release_metadata;
  api->GetAllocatorWithDefaultOptions = default_allocator;
  api->ModelMetadataLookupCustomMetadataMap = lookup_metadata;
  api->Graph_GetNumInputs = graph_num_inputs;
  api->Graph_GetNumInitializers = graph_num_initializers;
  api->Node_GetNumAttributes = node_num_attributes;
  api->Node_GetAttributes = node_attributes;
  api->Graph_GetInitializers = graph_initializers;
  api->Graph_GetInputs = graph_inputs;
  api->Graph_GetNumOutputs = graph_num_outputs;
  api->Graph_GetOutputs = graph_outputs;
  api->Node_GetName = node_name;
  api->Node_GetOperatorType = node_op_type;
  api->Node_GetDomain = node_domain;
  api->Node_GetSinceVersion = node_since;
  api->Node_GetNumInputs = node_num_inputs;
  api->Node_GetInputs = node_inputs;
  api->Node_GetNumOutputs = node_num_outputs;
  api->Node_GetOutputs = node_outputs;
  api->Node_GetAttributeByName = node_attr_by_name;
  api->Node_GetNumSubgraphs = node_num_subgraphs;
  api->Node_GetSubgraphs = node_subgraphs;
  api->OpAttr_GetType = attr_type;
  api->OpAttr_GetName = attr_name;
  api->ReadOpAttr = read_attr;
  api->OpAttr_GetTensorAttributeAsOrtValue = attr_tensor_value;
  api->ReleaseValue = release_value;
  api->GetValueInfoName = value_name;
  api->GetValueInfoTypeInfo = value_type;
  api->ValueInfo_GetValueProducer = value_producer;
  api->ValueInfo_GetInitializerValue = value_initializer;
  api->ValueInfo_IsConstantInitializer = value_is_constant;
  api->GetOnnxTypeFromTypeInfo = onnx_type;
  api->CastTypeInfoToTensorInfo = cast_tensor;
  api->CastTypeInfoToSequenceTypeInfo = cast_sequence;
  api->GetSequenceElementType = sequence_element;
  api->CastTypeInfoToOptionalTypeInfo = cast_optional;
  api->GetOptionalContainedTypeInfo = optional_contained;
  api->ReleaseTypeInfo = release_type_info;
  api->GetTensorElementType = elem_type;
  api->GetDimensionsCount = dims_count;
  api->TensorTypeAndShape_HasShape = has_shape;
  api->GetDimensions = dims;
  api->GetTensorShapeElementCount = element_count;
  api->GetTensorTypeAndShape = type_and_shape;
  api->ReleaseTensorTypeAndShapeInfo = release_shape_info;
  api->GetTensorData = tensor_data;
  api->GetTensorMutableData = tensor_mutable_data;
  return api;
}

// Groups reported through EpGraphSupportInfo_AddNodesToFuse, as node names.
struct Support {
  // One entry for each accepted call, in call order. A node added without a name shows up as an
  // empty string.
  std::vector<std::vector<std::string>> groups;
  // Set by a test to have the next call refused before its options are looked at.
  bool fail = false;
  OrtEpGraphSupportInfo* handle() { return reinterpret_cast<OrtEpGraphSupportInfo*>(this); }
};
inline OrtStatus* add_nodes_to_fuse(OrtEpGraphSupportInfo* s, const OrtNode* const* nodes, size_t n,
                                    const OrtNodeFusionOptions* options) {
  auto* sup = reinterpret_cast<Support*>(s);
  if (sup->fail) return fake_ort::create_status(ORT_FAIL, "fuse refused");
  // Checks what the provider asks for: the version field must be 29 and constant initializers must
  // be dropped. Otherwise the call fails and no group is recorded.
  if (options == nullptr || options->ort_version_supported != 29 ||
      !options->drop_constant_initializers) {
    return fake_ort::create_status(ORT_INVALID_ARGUMENT, "bad fusion options");
  }
  std::vector<std::string> names;
  for (size_t k = 0; k < n; ++k) names.push_back(node_of(nodes[k])->name);
  sup->groups.push_back(std::move(names));
  return nullptr;
}
// Starts from the fake_ort table and replaces one slot, so the rest behaves as it does there.
inline std::unique_ptr<OrtEpApi> make_ep_api() {
  auto api = fake_ort::make_ep_api();
  api->EpGraphSupportInfo_AddNodesToFuse = add_nodes_to_fuse;
  return api;
}

}  // namespace fake_graph
