// The ONNX-ML feature-preprocessing operators.
#pragma once

#include <vector>

#include "registry/registry.h"

namespace korvane_ep::onnx_ml_preprocess {

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

}  // namespace korvane_ep::onnx_ml_preprocess
