// The random-number generators and Einsum.
#pragma once

#include <vector>

#include "registry/registry.h"

namespace korvane_ep::random {

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

}  // namespace korvane_ep::random
