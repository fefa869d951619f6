#include "registry/claim_io.h"

namespace korvane_ep {

const char* unknown_rank_text(const NodeView& node) {
  for (size_t i = 0, n = node.num_inputs(); i < n; ++i) {
    auto t = node.input_info(i);
    if (t && !t->has_shape) return decline_text::kInputRankUnknown;
  }
  return decline_text::kOutputRankUnknown;
}

std::optional<ClaimDecision> read_claim_io(const NodeView& node, IoCounts counts,
                                           const char* expects, const std::vector<size_t>& ins,
                                           const std::vector<size_t>& outs, const char* missing,
                                           ClaimIo& io) {
  if (auto d = io_count_decline(node, counts.in_lo, counts.in_hi, counts.out_lo, counts.out_hi,
                                expects)) {
    return d;
  }
  ClaimIo got;
  for (size_t i : ins) {
    auto t = node.input_info(i);
    if (!t) return ClaimDecision::decline(missing);
    got.in.push_back(std::move(*t));
  }
  for (size_t i : outs) {
    auto t = node.output_info(i);
    if (!t) return ClaimDecision::decline(missing);
    got.out.push_back(std::move(*t));
  }
  io = std::move(got);
  return std::nullopt;
}

}  // namespace korvane_ep
