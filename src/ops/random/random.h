// The random-number generators and Einsum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/mlx.h"
#include "lib/result.h"
#include "registry/claim_steps.h"
#include "registry/registry.h"

namespace korvane_ep {
struct NodeDesc;
class TranslationContext;
}  // namespace korvane_ep

namespace korvane_ep::random {

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

// ---- Generators ----------------------------------------------------------------
ClaimDecision random_normal_claim(const NodeView& node);
ClaimDecision random_uniform_claim(const NodeView& node);
ClaimDecision random_normal_like_claim(const NodeView& node);
ClaimDecision random_uniform_like_claim(const NodeView& node);
Status random_normal_op(TranslationContext& ctx, const NodeDesc& node);
Status random_uniform_op(TranslationContext& ctx, const NodeDesc& node);
Status random_normal_like_op(TranslationContext& ctx, const NodeDesc& node);
Status random_uniform_like_op(TranslationContext& ctx, const NodeDesc& node);

// ---- Samplers --------------------------------------------------------------------
ClaimDecision bernoulli_claim(const NodeView& node);
ClaimDecision multinomial_claim(const NodeView& node);
Status bernoulli_op(TranslationContext& ctx, const NodeDesc& node);
Status multinomial_op(TranslationContext& ctx, const NodeDesc& node);

// ---- Einsum ----------------------------------------------------------------------
ClaimDecision einsum_claim(const NodeView& node);
Status einsum_op(TranslationContext& ctx, const NodeDesc& node);

// One token of an equation term: a label letter, or the ellipsis (0).
using EinsumToken = char;
constexpr EinsumToken kEllipsis = 0;

struct ParsedEinsum {
  std::vector<std::vector<EinsumToken>> inputs;
  std::vector<EinsumToken> output;
};

// The equation without its white space (the Unicode White_Space set).
std::string strip_einsum_space(std::string_view text);
// One term; none when it holds anything but letters and at most one
// ellipsis, or (output term) repeats a letter.
std::optional<std::vector<EinsumToken>> parse_einsum_term(std::string_view text, bool output);
// Input terms and the explicit or implied output term; none when malformed.
std::optional<ParsedEinsum> parse_einsum(std::string_view equation);
// Two dimensions bound to one label or ellipsis position (negative: unknown);
// none when they cannot be broadcast together.
std::optional<int64_t> merge_broadcast_dim(int64_t a, int64_t b);

// ---- Shared by the random operators --------------------------------------------
// One input and one output, the seed check, then the tensor information of
// both; the decline, or nothing and io filled.
std::optional<ClaimDecision> read_seeded_unary_io(const NodeView& node, UnaryIo& io);
// The seed check; the decline, or nothing.
std::optional<ClaimDecision> seed_decline(const NodeView& node);
// The generator key of the node's seed; none (MLX's global generator) when
// the node has no seed.
Result<std::optional<mx::array>> random_key(TranslationContext& ctx, const NodeDesc& node);
// A float as claim texts print it: shortest round-trip form, inf, NaN.
std::string format_float(float v);
// "input/output shapes must be compatible, got {} -> {}" unless the shapes
// have one rank and agree on every axis where both are known.
std::optional<ClaimDecision> shape_compat_decline(const TensorInfo& x, const TensorInfo& y);
// "dtype attribute {} must match output dtype {}" unless equal.
std::optional<ClaimDecision> dtype_attr_decline(int64_t dtype_attr, int32_t out_type);

}  // namespace korvane_ep::random
