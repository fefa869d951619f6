#include "ops/vision/vision.h"

namespace korvane_ep::vision {

void register_vision(std::vector<RegisteredOp>& rows) { (void)rows; }

}  // namespace korvane_ep::vision
