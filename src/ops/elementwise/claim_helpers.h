// Element-type sets and the count/information tests that the element-wise
// claims share. Texts are the claims' own; each lives here once.
#pragma once

#include <cstdint>
#include <optional>

#include "registry/node_view.h"
#include "registry/registry.h"

namespace korvane_ep::elementwise {

// FLOAT, FLOAT16, BFLOAT16 ("MLX float").
bool is_mlx_float(int32_t onnx_type);
// The movable set without DOUBLE.
bool is_mlx_supported(int32_t onnx_type);
// Every integer and floating type of the movable set (BOOL excluded).
bool is_numeric(int32_t onnx_type);

struct UnaryIo {
  TensorInfo x, y;
};
struct BinaryIo {
  TensorInfo a, b, y;
};

// Exactly 1 input and 1 output, both with tensor information; else the decline.
std::optional<ClaimDecision> read_unary_io(const NodeView& node, UnaryIo& io);
// Exactly 2 inputs and 1 output, all with tensor information; else the decline.
std::optional<ClaimDecision> read_binary_io(const NodeView& node, BinaryIo& io);
// The broadcast test of two input shapes, applied when both have rank 1 or more.
ClaimDecision broadcast_claim(const TensorInfo& a, const TensorInfo& b);

}  // namespace korvane_ep::elementwise
