// DFT, STFT, the window functions and MelWeightMatrix.
#pragma once

#include <vector>

#include "registry/registry.h"

namespace korvane_ep::signal {

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

}  // namespace korvane_ep::signal
