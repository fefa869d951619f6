#include "ops/random/random.h"

namespace korvane_ep::random {

void register_ops(std::vector<RegisteredOp>& rows) { (void)rows; }

}  // namespace korvane_ep::random
