// Element-type shorthands and the input/output form of claim tables over a
// one-node fake graph.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_graph.h"
#include "registry/node_view.h"
#include "registry/registry.h"

namespace claim_cases {

// Gives claim tables short names for ONNX element types and a record that pairs one such type with
// a shape, so a row can describe a tensor in a single brace expression.
constexpr int32_t F32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr int32_t F16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
constexpr int32_t F64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
constexpr int32_t BF16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
constexpr int32_t I8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
constexpr int32_t I32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
constexpr int32_t I64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr int32_t U8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
constexpr int32_t U16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16;
constexpr int32_t U32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
constexpr int32_t U64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
constexpr int32_t BOOL = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;

using Shape = std::vector<int64_t>;

// Rows fill this by position, so type must stay ahead of shape: {F32, {2, 3}} is a 2 by 3 float
// tensor.
struct Io {
  int32_t type;
  Shape shape;
};

}  // namespace claim_cases
