#include "ops/onnx_ml_preprocess/onnx_ml_preprocess.h"

namespace korvane_ep::onnx_ml_preprocess {

void register_ops(std::vector<RegisteredOp>& rows) { (void)rows; }

}  // namespace korvane_ep::onnx_ml_preprocess
