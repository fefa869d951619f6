// Reads of the fused node's inputs from ONNX Runtime's kernel context.
#include <fmt/format.h>

#include "engine/context.h"
#include "bindings/slot.h"

namespace korvane_ep {
namespace {

// Shared by the two readers below, so a failed lookup reads the same whichever of them hits it.
std::string get_input_failed(size_t index) {
  return fmt::format("MLX: KernelContext_GetInput({}) failed", index);
}

}  // namespace

// The returned struct borrows its data: the pointer goes straight into the runtime's tensor,
// without a copy, so it must not outlive the kernel context's input. The element type is kept as
// the runtime's own enum number.
Result<KernelInput> read_ctx_input_raw(const OrtApi* api, const OrtKernelContext* kctx,
                                       size_t index) {
  const OrtValue* value = nullptr;
  // An omitted optional input comes back as a null value with a successful call. Here that is a
  // failure, so callers for whom absence is legal ask ctx_input_is_present first.
  if (!call_ok(api, api->KernelContext_GetInput, "KernelContext_GetInput", kctx, index, &value) ||
      value == nullptr) {
    return fail(get_input_failed(index));
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!call_ok(api, api->GetTensorTypeAndShape, "GetTensorTypeAndShape", value, &info) ||
      info == nullptr) {
    return fail(fmt::format("MLX: type and shape of input {} cannot be read", index));
  }
  // A failed query fails the read: guessed dims or type would make MLX read
  // the buffer with the wrong size.
  KernelInput out;
  size_t rank = 0;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  // Failures are collected in a flag instead of returned, so that the shape info is released at
  // one place on every path.
  bool bad = !call_ok(api, api->GetDimensionsCount, "GetDimensionsCount", info, &rank);
  if (!bad) {
    out.dims.assign(rank, 0);
    // A scalar has rank 0 and leaves dims empty; there is nothing to query then.
    bad = rank != 0 &&
          !call_ok(api, api->GetDimensions, "GetDimensions", info, out.dims.data(), rank);
  }
  if (!bad) {
    bad = !call_ok(api, api->GetTensorElementType, "GetTensorElementType", info, &type);
  }
  call_release(api->ReleaseTensorTypeAndShapeInfo, info);
  if (bad) return fail(fmt::format("MLX: type and shape of input {} cannot be read", index));
  out.elem_type = static_cast<int32_t>(type);
  const void* data = nullptr;
  if (!call_ok(api, api->GetTensorData, "GetTensorData", value, &data)) {
    return fail(fmt::format("MLX: data of input {} cannot be read", index));
  }
  out.data = data;
  return out;
}

Result<KernelInput> TranslationContext::read_ctx_input(size_t index) const {
  return read_ctx_input_raw(api_, kctx_, index);
}

// A failed lookup is an error, while a null value, or one whose tensor type and shape cannot be
// obtained, counts as absent.
Result<bool> TranslationContext::ctx_input_is_present(size_t index) const {
  const OrtValue* value = nullptr;
  if (!call_ok(api_, api_->KernelContext_GetInput, "KernelContext_GetInput", kctx_, index,
               &value)) {
    return fail(get_input_failed(index));
  }
  if (value == nullptr) return false;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!call_ok(api_, api_->GetTensorTypeAndShape, "GetTensorTypeAndShape", value, &info)) {
    return false;
  }
  if (info == nullptr) return false;
  // The info only proved that the value is a tensor; the caller owns it and must release it.
  call_release(api_->ReleaseTensorTypeAndShapeInfo, info);
  return true;
}

}  // namespace korvane_ep
