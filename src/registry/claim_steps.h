// Claim steps shared by operator modules: reading a node's inputs and
// outputs and the broadcast test.
#pragma once

#include <cstddef>
#include <optional>

#include "registry/node_view.h"
#include "registry/registry.h"

namespace korvane_ep {

// What the reads below fill; each read returns the decline, or nothing.
struct UnaryIo {
  TensorInfo x, y;
};
struct BinaryIo {
  TensorInfo a, b, y;
};
// Exactly 1 input and 1 output, both with tensor information.
std::optional<ClaimDecision> read_unary_io(const NodeView& node, UnaryIo& io);
// Exactly 2 inputs and 1 output, all with tensor information.
std::optional<ClaimDecision> read_binary_io(const NodeView& node, BinaryIo& io);
// The broadcast test of two input shapes, applied when both have rank 1 or more.
ClaimDecision broadcast_claim(const TensorInfo& a, const TensorInfo& b);
// The count bound meaning "any number".
inline constexpr size_t kAnyCount = static_cast<size_t>(-1);
// Declines "{expects}, got {n}in/{m}out" unless the input count (absent
// optional inputs included) lies in [in_lo, in_hi] and the output count in
// [out_lo, out_hi].
std::optional<ClaimDecision> io_count_decline(const NodeView& node, size_t in_lo, size_t in_hi,
                                              size_t out_lo, size_t out_hi, const char* expects);

}  // namespace korvane_ep
