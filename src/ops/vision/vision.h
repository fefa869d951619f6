// Grid sampling, region pooling, Col2Im, MaxUnpool and NonMaxSuppression.
#pragma once

#include <vector>

#include "registry/registry.h"

namespace korvane_ep::vision {

// Appends the module's rows in table order.
void register_vision(std::vector<RegisteredOp>& rows);

}  // namespace korvane_ep::vision
