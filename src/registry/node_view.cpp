#include "registry/node_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ep/guard.h"
#include "registry/graph_view.h"

namespace korvane_ep {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_sequence_length(const unsigned char* s, size_t n, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  return len;
}

bool valid_utf8(const char* data, size_t n) {
  auto* s = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n;) {
    size_t len = utf8_sequence_length(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(const char* data, size_t n) {
  auto* s = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    size_t len = utf8_sequence_length(s, n, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(data + i, len);
    i += len;
  }
  return out;
}

double half_to_double(uint16_t h) {
  uint32_t sign = (h >> 15) & 1;
  int32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  double v;
  if (exp == 0) {
    v = std::ldexp(static_cast<double>(mant), -24);
  } else if (exp == 31) {
    v = mant == 0 ? HUGE_VAL : std::nan("");
  } else {
    v = std::ldexp(static_cast<double>(mant | 0x400), exp - 25);
  }
  return sign ? -v : v;
}

double bfloat16_to_double(uint16_t b) {
  uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return static_cast<double>(f);
}

// Element count and data of a constant initializer input, or nothing. The
// value's own element type must be the declared one, so that the count is
// never read with a wider element than the buffer holds.
struct InitializerData {
  const void* data = nullptr;
  size_t count = 0;
};

std::optional<InitializerData> initializer_data(const OrtApi* api, const OrtValueInfo* value,
                                                int32_t elem_type) {
  const OrtValue* init = nullptr;
  if (!ort_view::ok(api, require_slot(api->ValueInfo_GetInitializerValue,
                                      "ValueInfo_GetInitializerValue")(value, &init)) ||
      init == nullptr) {
    return std::nullopt;
  }
  OrtTensorTypeAndShapeInfo* shape = nullptr;
  if (!ort_view::ok(api, require_slot(api->GetTensorTypeAndShape, "GetTensorTypeAndShape")(
                             init, &shape)) ||
      shape == nullptr) {
    return std::nullopt;
  }
  size_t count = 0;
  ONNXTensorElementDataType actual = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  bool read = ort_view::ok(api, require_slot(api->GetTensorShapeElementCount,
                                             "GetTensorShapeElementCount")(shape, &count)) &&
              ort_view::ok(api, require_slot(api->GetTensorElementType, "GetTensorElementType")(
                                    shape, &actual));
  require_slot(api->ReleaseTensorTypeAndShapeInfo, "ReleaseTensorTypeAndShapeInfo")(shape);
  if (!read || actual != elem_type) return std::nullopt;
  const void* data = nullptr;
  if (!ort_view::ok(api, require_slot(api->GetTensorData, "GetTensorData")(init, &data))) {
    return std::nullopt;
  }
  return InitializerData{data, count};
}

}  // namespace

std::string ort_text(const char* s) {
  if (s == nullptr) return {};
  return lossy_utf8(s, std::strlen(s));
}

const char* ValueKind::word() const {
  switch (tag) {
    case Tag::Tensor: return "tensor";
    case Tag::Sequence: return "sequence";
    case Tag::Optional: return "optional";
    case Tag::Other: break;
  }
  return "non-tensor container";
}

namespace ort_view {

bool ok(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return true;
  require_slot(api->ReleaseStatus, "ReleaseStatus")(status);
  return false;
}

std::string value_name(const OrtApi* api, const OrtValueInfo* value) {
  if (value == nullptr) return {};
  const char* name = nullptr;
  if (!ok(api, require_slot(api->GetValueInfoName, "GetValueInfoName")(value, &name))) return {};
  return ort_text(name);
}

std::optional<ValueKind> value_kind(const OrtApi* api, const OrtValueInfo* value) {
  if (value == nullptr) return std::nullopt;
  const OrtTypeInfo* info = nullptr;
  if (!ok(api, require_slot(api->GetValueInfoTypeInfo, "GetValueInfoTypeInfo")(value, &info)) ||
      info == nullptr) {
    return std::nullopt;
  }
  return type_info_kind(api, info);
}

std::optional<TensorInfo> value_tensor_info(const OrtApi* api, const OrtValueInfo* value) {
  auto kind = value_kind(api, value);
  if (!kind || !kind->is_tensor()) return std::nullopt;
  return std::move(kind->tensor);
}

}  // namespace ort_view

ValueKind type_info_kind(const OrtApi* api, const OrtTypeInfo* info) {
  if (info == nullptr) return ValueKind::other();
  ONNXType type = ONNX_TYPE_UNKNOWN;
  if (!ort_view::ok(api, require_slot(api->GetOnnxTypeFromTypeInfo, "GetOnnxTypeFromTypeInfo")(
                             info, &type))) {
    return ValueKind::other();
  }
  switch (type) {
    case ONNX_TYPE_TENSOR: {
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      if (!ort_view::ok(api, require_slot(api->CastTypeInfoToTensorInfo,
                                          "CastTypeInfoToTensorInfo")(info, &tensor)) ||
          tensor == nullptr) {
        return ValueKind::other();
      }
      TensorInfo out;
      ONNXTensorElementDataType elem = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      if (!ort_view::ok(api, require_slot(api->GetTensorElementType, "GetTensorElementType")(
                                 tensor, &elem))) {
        return ValueKind::other();
      }
      out.elem_type = static_cast<int32_t>(elem);
      size_t rank = 0;
      if (!ort_view::ok(api, require_slot(api->GetDimensionsCount, "GetDimensionsCount")(
                                 tensor, &rank))) {
        return ValueKind::other();
      }
      if (rank != 0) {
        out.shape.assign(rank, 0);
        if (!ort_view::ok(api, require_slot(api->GetDimensions, "GetDimensions")(
                                   tensor, out.shape.data(), rank))) {
          return ValueKind::other();
        }
      }
      return ValueKind::make_tensor(std::move(out));
    }
    case ONNX_TYPE_SEQUENCE: {
      const OrtSequenceTypeInfo* seq = nullptr;
      if (!ort_view::ok(api, require_slot(api->CastTypeInfoToSequenceTypeInfo,
                                          "CastTypeInfoToSequenceTypeInfo")(info, &seq)) ||
          seq == nullptr) {
        return ValueKind::other();
      }
      OrtTypeInfo* element = nullptr;
      if (!ort_view::ok(api, require_slot(api->GetSequenceElementType, "GetSequenceElementType")(
                                 seq, &element)) ||
          element == nullptr) {
        return ValueKind::other();
      }
      ValueKind inner = type_info_kind(api, element);
      require_slot(api->ReleaseTypeInfo, "ReleaseTypeInfo")(element);
      return ValueKind::make_sequence(std::move(inner));
    }
    case ONNX_TYPE_OPTIONAL: {
      const OrtOptionalTypeInfo* opt = nullptr;
      if (!ort_view::ok(api, require_slot(api->CastTypeInfoToOptionalTypeInfo,
                                          "CastTypeInfoToOptionalTypeInfo")(info, &opt)) ||
          opt == nullptr) {
        return ValueKind::other();
      }
      OrtTypeInfo* contained = nullptr;
      if (!ort_view::ok(api, require_slot(api->GetOptionalContainedTypeInfo,
                                          "GetOptionalContainedTypeInfo")(opt, &contained)) ||
          contained == nullptr) {
        return ValueKind::other();
      }
      ValueKind inner = type_info_kind(api, contained);
      require_slot(api->ReleaseTypeInfo, "ReleaseTypeInfo")(contained);
      return ValueKind::make_optional(std::move(inner));
    }
    default:
      return ValueKind::other();
  }
}

// ---- identity and value lists ----

std::string NodeView::op_type() const {
  const char* s = nullptr;
  if (!ort_view::ok(api_, require_slot(api_->Node_GetOperatorType, "Node_GetOperatorType")(
                              node_, &s))) {
    return {};
  }
  return ort_text(s);
}

std::string NodeView::domain() const {
  const char* s = nullptr;
  if (!ort_view::ok(api_, require_slot(api_->Node_GetDomain, "Node_GetDomain")(node_, &s))) {
    return {};
  }
  return ort_text(s);
}

std::string NodeView::name() const {
  const char* s = nullptr;
  if (!ort_view::ok(api_, require_slot(api_->Node_GetName, "Node_GetName")(node_, &s))) return {};
  return ort_text(s);
}

int32_t NodeView::since_version() const {
  int v = 0;
  if (!ort_view::ok(api_, require_slot(api_->Node_GetSinceVersion, "Node_GetSinceVersion")(
                              node_, &v))) {
    return 0;
  }
  return v;
}

size_t NodeView::num_inputs() const {
  size_t n = 0;
  if (!ort_view::ok(api_, require_slot(api_->Node_GetNumInputs, "Node_GetNumInputs")(node_, &n))) {
    return 0;
  }
  return n;
}

size_t NodeView::num_outputs() const {
  size_t n = 0;
  if (!ort_view::ok(api_,
                    require_slot(api_->Node_GetNumOutputs, "Node_GetNumOutputs")(node_, &n))) {
    return 0;
  }
  return n;
}

std::vector<const OrtValueInfo*> NodeView::inputs_raw() const {
  size_t n = num_inputs();
  if (n == 0) return {};
  std::vector<const OrtValueInfo*> out(n, nullptr);
  if (!ort_view::ok(api_, require_slot(api_->Node_GetInputs, "Node_GetInputs")(node_, out.data(),
                                                                               n))) {
    return {};
  }
  return out;
}

std::vector<const OrtValueInfo*> NodeView::outputs_raw() const {
  size_t n = num_outputs();
  if (n == 0) return {};
  std::vector<const OrtValueInfo*> out(n, nullptr);
  if (!ort_view::ok(api_, require_slot(api_->Node_GetOutputs, "Node_GetOutputs")(
                              node_, out.data(), n))) {
    return {};
  }
  return out;
}

std::vector<std::string> NodeView::input_names() const {
  std::vector<std::string> out;
  for (const OrtValueInfo* v : inputs_raw()) out.push_back(ort_view::value_name(api_, v));
  return out;
}

std::vector<std::string> NodeView::output_names() const {
  std::vector<std::string> out;
  for (const OrtValueInfo* v : outputs_raw()) out.push_back(ort_view::value_name(api_, v));
  return out;
}

const OrtValueInfo* NodeView::input_handle(size_t i) const {
  auto raw = inputs_raw();
  return i < raw.size() ? raw[i] : nullptr;
}

const OrtValueInfo* NodeView::output_handle(size_t i) const {
  auto raw = outputs_raw();
  return i < raw.size() ? raw[i] : nullptr;
}

bool NodeView::input_present(size_t i) const {
  const OrtValueInfo* v = input_handle(i);
  return v != nullptr && !ort_view::value_name(api_, v).empty();
}

bool NodeView::output_present(size_t i) const {
  const OrtValueInfo* v = output_handle(i);
  return v != nullptr && !ort_view::value_name(api_, v).empty();
}

std::optional<TensorInfo> NodeView::input_info(size_t i) const {
  return ort_view::value_tensor_info(api_, input_handle(i));
}

std::optional<TensorInfo> NodeView::output_info(size_t i) const {
  return ort_view::value_tensor_info(api_, output_handle(i));
}

std::optional<ValueKind> NodeView::input_kind(size_t i) const {
  return ort_view::value_kind(api_, input_handle(i));
}

std::optional<ValueKind> NodeView::output_kind(size_t i) const {
  return ort_view::value_kind(api_, output_handle(i));
}

std::vector<std::pair<std::string, GraphView>> NodeView::subgraphs() const {
  size_t n = 0;
  if (!ort_view::ok(api_, require_slot(api_->Node_GetNumSubgraphs, "Node_GetNumSubgraphs")(
                              node_, &n)) ||
      n == 0) {
    return {};
  }
  std::vector<const OrtGraph*> graphs(n, nullptr);
  std::vector<const char*> names(n, nullptr);
  if (!ort_view::ok(api_, require_slot(api_->Node_GetSubgraphs, "Node_GetSubgraphs")(
                              node_, graphs.data(), n, names.data()))) {
    return {};
  }
  std::vector<std::pair<std::string, GraphView>> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.emplace_back(ort_text(names[k]), GraphView(api_, graphs[k]));
  return out;
}

// ---- attributes ----

namespace {

const OrtOpAttr* find_attr(const OrtApi* api, const OrtNode* node, const std::string& name) {
  if (name.find('\0') != std::string::npos) return nullptr;
  const OrtOpAttr* attr = nullptr;
  if (!ort_view::ok(api, require_slot(api->Node_GetAttributeByName, "Node_GetAttributeByName")(
                             node, name.c_str(), &attr))) {
    return nullptr;
  }
  return attr;
}

int32_t type_of(const OrtApi* api, const OrtOpAttr* attr) {
  OrtOpAttrType t = ORT_OP_ATTR_UNDEFINED;
  if (!ort_view::ok(api, require_slot(api->OpAttr_GetType, "OpAttr_GetType")(attr, &t))) return 0;
  return static_cast<int32_t>(t);
}

// Reads a variable-size attribute value: size query, then the bytes. Nothing
// on a failed second read; an empty buffer for a required size of 0.
std::optional<std::string> read_bytes(const OrtApi* api, const OrtOpAttr* attr,
                                      OrtOpAttrType type) {
  auto read = require_slot(api->ReadOpAttr, "ReadOpAttr");
  size_t required = 0;
  // The size query reports "buffer too small" by status; only the size matters.
  ort_view::ok(api, read(attr, type, nullptr, 0, &required));
  if (required == 0) return std::string();
  std::string buf(required, '\0');
  size_t written = 0;
  if (!ort_view::ok(api, read(attr, type, buf.data(), required, &written))) return std::nullopt;
  buf.resize(std::min(required, written));
  return buf;
}

}  // namespace

int64_t NodeView::int_attr(const std::string& name, int64_t dflt) const {
  const OrtOpAttr* attr = find_attr(api_, node_, name);
  if (attr == nullptr || type_of(api_, attr) != ORT_OP_ATTR_INT) return dflt;
  int64_t v = dflt;
  size_t written = 0;
  if (!ort_view::ok(api_, require_slot(api_->ReadOpAttr, "ReadOpAttr")(
                              attr, ORT_OP_ATTR_INT, &v, sizeof v, &written))) {
    return dflt;
  }
  return v;
}

std::optional<float> NodeView::float_attr_opt(const std::string& name) const {
  const OrtOpAttr* attr = find_attr(api_, node_, name);
  if (attr == nullptr || type_of(api_, attr) != ORT_OP_ATTR_FLOAT) return std::nullopt;
  float v = 0.0f;
  size_t written = 0;
  if (!ort_view::ok(api_, require_slot(api_->ReadOpAttr, "ReadOpAttr")(
                              attr, ORT_OP_ATTR_FLOAT, &v, sizeof v, &written))) {
    return std::nullopt;
  }
  return v;
}

float NodeView::float_attr(const std::string& name, float dflt) const {
  return float_attr_opt(name).value_or(dflt);
}

std::string NodeView::string_attr(const std::string& name, const std::string& dflt) const {
  const OrtOpAttr* attr = find_attr(api_, node_, name);
  if (attr == nullptr || type_of(api_, attr) != ORT_OP_ATTR_STRING) return dflt;
  auto bytes = read_bytes(api_, attr, ORT_OP_ATTR_STRING);
  if (!bytes) return dflt;
  // ONNX Runtime counts and writes a terminating NUL; it is not part of the value.
  if (!bytes->empty() && bytes->back() == '\0') bytes->pop_back();
  if (!valid_utf8(bytes->data(), bytes->size())) return dflt;
  return std::move(*bytes);
}

std::optional<std::vector<std::string>> NodeView::strings_attr(const std::string& name) const {
  const OrtOpAttr* attr = find_attr(api_, node_, name);
  if (attr == nullptr || type_of(api_, attr) != ORT_OP_ATTR_STRINGS) return std::nullopt;
  auto bytes = read_bytes(api_, attr, ORT_OP_ATTR_STRINGS);
  if (!bytes) return std::nullopt;
  // Each entry ends with a NUL (the last one may lack it); empty entries are
  // entries too.
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t k = 0; k < bytes->size(); ++k) {
    if ((*bytes)[k] != '\0') continue;
    out.push_back(lossy_utf8(bytes->data() + start, k - start));
    start = k + 1;
  }
  if (start < bytes->size()) out.push_back(lossy_utf8(bytes->data() + start, bytes->size() - start));
  return out;
}

std::optional<std::vector<int64_t>> NodeView::ints_attr(const std::string& name) const {
  const OrtOpAttr* attr = find_attr(api_, node_, name);
  if (attr == nullptr || type_of(api_, attr) != ORT_OP_ATTR_INTS) return std::nullopt;
  auto bytes = read_bytes(api_, attr, ORT_OP_ATTR_INTS);
  if (!bytes) return std::nullopt;
  std::vector<int64_t> out(bytes->size() / sizeof(int64_t));
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * sizeof(int64_t));
  return out;
}

bool NodeView::has_attr(const std::string& name) const { return attr_type(name) != 0; }

int32_t NodeView::attr_type(const std::string& name) const {
  const OrtOpAttr* attr = find_attr(api_, node_, name);
  return attr == nullptr ? 0 : type_of(api_, attr);
}

std::optional<int32_t> NodeView::attr_tensor_dtype(const std::string& name) const {
  const OrtOpAttr* attr = find_attr(api_, node_, name);
  if (attr == nullptr || type_of(api_, attr) != ORT_OP_ATTR_TENSOR) return std::nullopt;
  OrtValue* value = nullptr;
  if (!ort_view::ok(api_, require_slot(api_->OpAttr_GetTensorAttributeAsOrtValue,
                                       "OpAttr_GetTensorAttributeAsOrtValue")(attr, &value)) ||
      value == nullptr) {
    return std::nullopt;
  }
  auto release_value = require_slot(api_->ReleaseValue, "ReleaseValue");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!ort_view::ok(api_, require_slot(api_->GetTensorTypeAndShape, "GetTensorTypeAndShape")(
                              value, &info)) ||
      info == nullptr) {
    release_value(value);
    return std::nullopt;
  }
  ONNXTensorElementDataType elem = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  bool read = ort_view::ok(
      api_, require_slot(api_->GetTensorElementType, "GetTensorElementType")(info, &elem));
  require_slot(api_->ReleaseTensorTypeAndShapeInfo, "ReleaseTensorTypeAndShapeInfo")(info);
  release_value(value);
  if (!read) return std::nullopt;
  return static_cast<int32_t>(elem);
}

// ---- constant inputs ----

bool NodeView::is_constant_initializer(size_t i) const {
  const OrtValueInfo* v = input_handle(i);
  if (v == nullptr) return false;
  bool is_const = false;
  if (!ort_view::ok(api_, require_slot(api_->ValueInfo_IsConstantInitializer,
                                       "ValueInfo_IsConstantInitializer")(v, &is_const))) {
    return false;
  }
  return is_const;
}

bool NodeView::input_is_host_readable(size_t i) const {
  const OrtValueInfo* v = input_handle(i);
  if (v == nullptr) return false;
  const OrtNode* producer = nullptr;
  size_t index = 0;
  if (!ort_view::ok(api_, require_slot(api_->ValueInfo_GetValueProducer,
                                       "ValueInfo_GetValueProducer")(v, &producer, &index))) {
    return false;
  }
  return producer == nullptr;
}

bool NodeView::is_const_int64(size_t i) const {
  auto info = input_info(i);
  return info && info->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 &&
         is_constant_initializer(i);
}

bool NodeView::is_const_int_tensor(size_t i) const {
  auto info = input_info(i);
  return info &&
         (info->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ||
          info->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) &&
         is_constant_initializer(i);
}

namespace {

template <typename Out, typename In>
std::optional<std::vector<Out>> copy_elements(const InitializerData& d) {
  if (d.data == nullptr) {
    if (d.count == 0) return std::vector<Out>{};
    return std::nullopt;
  }
  std::vector<Out> out(d.count);
  const auto* src = static_cast<const In*>(d.data);
  for (size_t k = 0; k < d.count; ++k) out[k] = static_cast<Out>(src[k]);
  return out;
}

}  // namespace

std::optional<std::vector<int64_t>> NodeView::read_const_int64(size_t i) const {
  if (!is_const_int64(i)) return std::nullopt;
  auto d = initializer_data(api_, input_handle(i), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (!d) return std::nullopt;
  return copy_elements<int64_t, int64_t>(*d);
}

std::optional<std::vector<int64_t>> NodeView::read_const_ints_any(size_t i) const {
  auto info = input_info(i);
  if (!info || !is_constant_initializer(i)) return std::nullopt;
  bool is32 = info->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
  if (!is32 && info->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) return std::nullopt;
  auto d = initializer_data(api_, input_handle(i), info->elem_type);
  if (!d) return std::nullopt;
  return is32 ? copy_elements<int64_t, int32_t>(*d) : copy_elements<int64_t, int64_t>(*d);
}

std::optional<std::vector<float>> NodeView::read_const_f32(size_t i) const {
  auto info = input_info(i);
  if (!info || info->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      !is_constant_initializer(i)) {
    return std::nullopt;
  }
  auto d = initializer_data(api_, input_handle(i), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!d) return std::nullopt;
  return copy_elements<float, float>(*d);
}

std::optional<double> NodeView::read_const_scalar_f64(size_t i) const {
  auto info = input_info(i);
  if (!info || !is_constant_initializer(i)) return std::nullopt;
  auto d = initializer_data(api_, input_handle(i), info->elem_type);
  if (!d || d->count != 1 || d->data == nullptr) return std::nullopt;
  switch (info->elem_type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return static_cast<double>(*static_cast<const float*>(d->data));
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return static_cast<double>(*static_cast<const int16_t*>(d->data));
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return static_cast<double>(*static_cast<const int32_t*>(d->data));
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return static_cast<double>(*static_cast<const int64_t*>(d->data));
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return half_to_double(*static_cast<const uint16_t*>(d->data));
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return bfloat16_to_double(*static_cast<const uint16_t*>(d->data));
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> NodeView::const_scalar_i64(size_t i) const {
  auto info = input_info(i);
  if (!info || info->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) return std::nullopt;
  if (!(info->shape.empty() || (info->shape.size() == 1 && info->shape[0] == 1))) {
    return std::nullopt;
  }
  if (!is_constant_initializer(i)) return std::nullopt;
  // The element count is checked too: the declared shape alone does not
  // guarantee the initializer holds an element.
  auto d = initializer_data(api_, input_handle(i), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (!d || d->data == nullptr || d->count != 1) return std::nullopt;
  int64_t v;
  std::memcpy(&v, d->data, sizeof v);
  return v;
}

const void* NodeView::const_scalar_bytes(size_t i, int32_t elem_type) const {
  if (!input_present(i) || !is_constant_initializer(i)) return nullptr;
  auto d = initializer_data(api_, input_handle(i), elem_type);
  if (!d || d->count != 1) return nullptr;
  return d->data;
}

}  // namespace korvane_ep
