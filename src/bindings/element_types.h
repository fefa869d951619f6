// The one table of element types: each ONNX element-type code with its byte
// width, the name claim texts print, and the MLX type its bytes move as.
// Every mapping between ONNX and MLX element types reads this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <mlx/mlx.h>

namespace korvane_ep {

namespace mx = ::mlx::core;

struct ElementType {
  int32_t onnx;  // ONNX element-type code
  uint8_t width;  // bytes of one plain element (complex included); 0 when none
  bool movable;  // moves to and from MLX with the same bytes
  const char* claim_name;  // "fp32", ... in claim texts; "other" for the rest
  bool has_mlx;  // mlx below is an MLX type of the same bytes
  mx::Dtype mlx;
  const char* mlx_name;  // MLX's name of the type ("float32", ...)
};

// The row of an ONNX element-type code, or null for a code the table lacks.
const ElementType* element_type(int32_t onnx_type);

// The row of an MLX element type, or null.
const ElementType* element_type_of(mx::Dtype dtype);

// Width in bytes of a fixed-width (movable) ONNX element type; 0 for STRING,
// complex and every type without one.
size_t fixed_width_bytes(int32_t onnx_type);

// Width of an element whose bytes are plain values: the fixed-width types
// plus the two complex types and FLOAT8E4M3FN.
size_t plain_width_bytes(int32_t onnx_type);

// Element-type sets over ONNX codes.
// FLOAT, FLOAT16, BFLOAT16 ("MLX float").
bool is_mlx_float(int32_t onnx_type);
// The MLX float set plus DOUBLE ("fp32/fp16/bf16/fp64").
bool is_mlx_float_or_double(int32_t onnx_type);
// Every type a data-movement operator copies: the fixed-width integer,
// floating and BOOL types.
bool is_movable(int32_t onnx_type);
// The movable set without DOUBLE.
bool is_mlx_supported(int32_t onnx_type);
// The movable set without BOOL: every integer and floating type.
bool is_numeric(int32_t onnx_type);
// The integer types of the movable set, signed and unsigned.
bool is_integer(int32_t onnx_type);

}  // namespace korvane_ep
