// The ONNX-ML linear and support-vector models.
#pragma once

#include <vector>

#include "registry/registry.h"

namespace korvane_ep::onnx_ml_linear {

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

}  // namespace korvane_ep::onnx_ml_linear
