#include "ops/onnx_ml_linear/onnx_ml_linear.h"

namespace korvane_ep::onnx_ml_linear {

void register_ops(std::vector<RegisteredOp>& rows) { (void)rows; }

}  // namespace korvane_ep::onnx_ml_linear
