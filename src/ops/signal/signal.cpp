#include "ops/signal/signal.h"

namespace korvane_ep::signal {

void register_ops(std::vector<RegisteredOp>& rows) { (void)rows; }

}  // namespace korvane_ep::signal
