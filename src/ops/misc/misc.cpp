#include "ops/misc/misc.h"

namespace korvane_ep::misc {

void register_ops(std::vector<RegisteredOp>& rows) {
  rows.push_back({CompileShapeSafety::safe(), "", "NegativeLogLikelihoodLoss", nll_loss_op,
                  nll_loss_claim, -1, -1});
  rows.push_back({CompileShapeSafety::safe(), "", "SoftmaxCrossEntropyLoss", sce_loss_op,
                  sce_loss_claim, -1, -1});
}

}  // namespace korvane_ep::misc
