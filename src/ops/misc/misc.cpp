#include "ops/misc/misc.h"

namespace korvane_ep::misc {

void register_ops(std::vector<RegisteredOp>& rows) { (void)rows; }

}  // namespace korvane_ep::misc
