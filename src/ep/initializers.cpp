// Initializers of a fused subgraph's graph, copied out at Compile.
#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "bindings/slot.h"
#include "ep/compile.h"
#include "registry/node_view.h"

namespace korvane_ep::ep {
namespace {

// The elements of a STRING tensor, copied out through the string-tensor API;
// none when a query fails.
std::optional<std::vector<std::string>> string_tensor_content(const OrtApi* api,
                                                              const OrtValue* value,
                                                              uint64_t count) {
  size_t total = 0;
  if (!call_ok(api, api->GetStringTensorDataLength, "GetStringTensorDataLength", value, &total)) {
    return std::nullopt;
  }
  // The API returns all strings joined without terminators, plus the start offset of each. A
  // string therefore ends where the next one starts, and the last ends at the total.
  std::string bytes(total, '\0');
  std::vector<size_t> offsets(count, 0);
  if (!call_ok(api, api->GetStringTensorContent, "GetStringTensorContent", value, bytes.data(),
               total, offsets.data(), offsets.size())) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Offsets are clamped so that a start past the end gives an empty string instead of an
    // out-of-range throw. With offsets 0 and 3 and a total of 5, the strings take bytes 0-2 and
    // 3-4.
    size_t begin = std::min(offsets[i], total);
    size_t end = i + 1 < count ? std::min(std::max(offsets[i + 1], begin), total) : total;
    out.emplace_back(bytes, begin, end - begin);
  }
  return out;
}

// The MLX shape of a fixed-width initializer whose dims hold exactly its
// element count in 32-bit dimensions; nothing otherwise (those keep bytes).
std::optional<mx::Shape> array_shape(const InitData& d) {
  if (fixed_width_bytes(d.elem_type) == 0) return std::nullopt;
  mx::Shape shape;
  uint64_t count = 1;
  for (int64_t v : d.dims) {
    if (v < 0 || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    uint64_t uv = static_cast<uint64_t>(v);
    // The division tests for overflow before multiplying. Zero dimensions skip it, as they would
    // divide by zero, and they bring the count to 0.
    if (uv != 0 && count > std::numeric_limits<uint64_t>::max() / uv) return std::nullopt;
    count *= uv;
    shape.push_back(static_cast<int32_t>(v));
  }
  // Dims {2, 3} need 6 elements and empty dims need 1, so dims left empty by a failed query are
  // refused unless the tensor has one element.
  if (count != d.element_count) return std::nullopt;
  return shape;
}

}  // namespace

// Each query stands alone: a failed one leaves its field at the default and the rest still run.
// The data pointer is borrowed from the value, so it must be copied before the value goes away.
InitData tensor_value_data(const OrtApi* api, const OrtValue* value) {
  InitData d;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (call_ok(api, api->GetTensorTypeAndShape, "GetTensorTypeAndShape", value, &info) &&
      info != nullptr) {
    size_t rank = 0;
    if (call_ok(api, api->GetDimensionsCount, "GetDimensionsCount", info, &rank)) {
      std::vector<int64_t> dims(rank, 0);
      if (rank == 0 || call_ok(api, api->GetDimensions, "GetDimensions", info, dims.data(), rank)) {
        d.dims = std::move(dims);
      }
    }
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (call_ok(api, api->GetTensorElementType, "GetTensorElementType", info, &type)) {
      d.elem_type = static_cast<int32_t>(type);
    }
    size_t count = 0;
    if (call_ok(api, api->GetTensorShapeElementCount, "GetTensorShapeElementCount", info, &count)) {
      d.element_count = count;
    }
    call_release(api->ReleaseTensorTypeAndShapeInfo, info);
  }
  const void* data = nullptr;
  if (call_ok(api, api->GetTensorData, "GetTensorData", value, &data)) d.data = data;
  return d;
}

std::vector<std::pair<std::string, const OrtValue*>> initializer_values(const OrtApi* api,
                                                                        const OrtGraph* graph) {
  std::vector<std::pair<std::string, const OrtValue*>> out;
  size_t n = 0;
  if (!call_ok(api, api->Graph_GetNumInitializers, "Graph_GetNumInitializers", graph, &n) ||
      n == 0) {
    return out;
  }
  std::vector<const OrtValueInfo*> infos(n, nullptr);
  if (!call_ok(api, api->Graph_GetInitializers, "Graph_GetInitializers", graph, infos.data(), n)) {
    return out;
  }
  for (const OrtValueInfo* vi : infos) {
    std::string name = ort_view::value_name(api, vi);
    if (name.empty()) continue;
    const OrtValue* value = nullptr;
    if (!call_ok(api, api->ValueInfo_GetInitializerValue, "ValueInfo_GetInitializerValue", vi,
                 &value) ||
        value == nullptr) {
      continue;
    }
    out.emplace_back(std::move(name), value);
  }
  return out;
}

std::unordered_map<std::string, InitData> collect_initializers(const OrtApi* api,
                                                               const OrtGraph* graph) {
  std::unordered_map<std::string, InitData> out;
  for (const auto& [name, value] : initializer_values(api, graph)) {
    InitData init = tensor_value_data(api, value);
    if (init.elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING && init.element_count != 0) {
      auto strings = string_tensor_content(api, value, init.element_count);
      // Cleared before the result is checked: when the string copy fails, the entry keeps its type
      // and dims but has null data, which own_init_data passes through.
      init.data = nullptr;
      if (strings) {
        auto owned = std::make_shared<const std::vector<std::string>>(std::move(*strings));
        init.data = owned->data();
        // Moving the shared pointer does not move the vector, so the data pointer taken above
        // stays valid.
        init.owned_strings = std::move(owned);
      }
    }
    // When a name occurs twice, the later entry replaces the earlier one.
    out[name] = std::move(init);
  }
  for (auto& [name, init] : out) init = own_init_data(init);
  return out;
}

// Tries the forms in order: data already owned or null is returned as it is, then an MLX array,
// then plain bytes. The source is left unchanged.
InitData own_init_data(const InitData& src) {
  InitData out = src;
  if (src.owned_bytes || src.owned_strings || src.array || src.data == nullptr) return out;
  if (auto shape = array_shape(src)) {
    // The one copy: MLX owns it; host reads use its buffer.
    out.array = copy_to_array(src.data, *shape, mlx_dtype_from_onnx(src.elem_type));
    // The pointer must follow the copy; otherwise it would still refer to the memory of the
    // source.
    out.data = out.array->data<uint8_t>();
    return out;
  }
  size_t width = plain_width_bytes(src.elem_type);
  if (width == 0) {
    // No plain bytes to copy: keep the shape, drop the pointer.
    out.data = nullptr;
    return out;
  }
  // Keeps the product below from wrapping and copying too few bytes. At width 8, the largest count
  // accepted is 2^60 - 1.
  if (src.element_count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / width) {
    throw std::overflow_error("initializer byte length exceeds the signed 64-bit range");
  }
  const auto* p = static_cast<const uint8_t*>(src.data);
  auto bytes = std::make_shared<const std::vector<uint8_t>>(p, p + src.element_count * width);
  out.data = bytes->data();
  out.owned_bytes = std::move(bytes);
  return out;
}

}  // namespace korvane_ep::ep
