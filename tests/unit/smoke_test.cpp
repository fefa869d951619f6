/*
 * ONNX element type 11 (DOUBLE) must map to MLX float64.
 */
#include <gtest/gtest.h>
#include "bindings/mlx.h"
TEST(Smoke, Builds) { EXPECT_EQ(korvane_ep::mlx_dtype_from_onnx(11), korvane_ep::mx::float64); }
