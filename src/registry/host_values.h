// Operators whose outputs a plan treats apart when it decides which values
// the host can compute from initializers and shapes alone.
#pragma once

#include <string_view>

namespace korvane_ep {

// Random operators and Dropout: their outputs are never host-derivable.
bool draws_random_values(std::string_view op_type);

// Shape and Size: their outputs are host-derivable whatever their inputs.
bool reads_only_input_shapes(std::string_view op_type);

}  // namespace korvane_ep
