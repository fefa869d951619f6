/*
 * Builds the module's registration rows and holds the checks and the key creation that the random
 * operators share. Each row pairs a claim function, which inspects a node and accepts or declines
 * it, with an op function, which later emits the MLX arrays. The seed is handled on both sides:
 * seed_decline tests it at claim time, and random_key tests it again during translation before
 * making a key from it. The decline helpers return an empty optional when they have no objection.
 */
#include "ops/random/random.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/context.h"
#include "engine/plan.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/domains.h"
#include "registry/node_view.h"

namespace korvane_ep::random {

namespace {

using domains::kDefault;
// The reason attached to the drawing operators' rows: their random numbers come from MLX's
// RandomBits primitive.
constexpr const char* kRandomBits = lacks_output_shapes(MlxPrimitive::RandomBits);

// 2^64, exactly representable as a float.
constexpr float kTwoTo64 = 18446744073709551616.0f;

}  // namespace

void register_ops(std::vector<RegisteredOp>& rows) {
  // Shared by the six operators that draw numbers; each of their rows also carries the
  // random_draws facts.
  const auto bits = CompileShapeSafety::shape_specialised_only(kRandomBits);
  rows.push_back({bits, kDefault, "RandomNormal", random_normal_op, random_normal_claim, 1, -1,
                  nullptr, CompileFacts::random_draws()});
  rows.push_back({bits, kDefault, "RandomNormalLike", random_normal_like_op,
                  random_normal_like_claim, 1, -1, nullptr, CompileFacts::random_draws()});
  rows.push_back({bits, kDefault, "RandomUniform", random_uniform_op, random_uniform_claim, 1, -1,
                  nullptr, CompileFacts::random_draws()});
  rows.push_back({bits, kDefault, "RandomUniformLike", random_uniform_like_op,
                  random_uniform_like_claim, 1, -1, nullptr, CompileFacts::random_draws()});
  rows.push_back({bits, kDefault, "Bernoulli", bernoulli_op, bernoulli_claim, 15, -1, nullptr,
                  CompileFacts::random_draws()});
  rows.push_back({bits, kDefault, "Multinomial", multinomial_op, multinomial_claim, 7, -1, nullptr,
                  CompileFacts::random_draws()});
  // Einsum draws no numbers, so it has neither the RandomBits restriction nor the random_draws
  // facts.
  rows.push_back({CompileShapeSafety::safe(), kDefault, "Einsum", einsum_op, einsum_claim, 12, -1});
}

// ---- Shared steps -------------------------------------------------------------------

std::optional<ClaimDecision> seed_decline(const NodeView& node) {
  if (!node.has_attr("seed")) return std::nullopt;
  // A seed that is present but yields no float value declines below; it is not treated as a
  // missing one.
  auto seed = node.float_attr_opt("seed");
  // -0.0 compares equal to 0 and passes.
  if (!seed || !std::isfinite(*seed) || *seed < 0.0f || !(*seed < kTwoTo64)) {
    return ClaimDecision::decline("seed must be a finite non-negative float representable as u64");
  }
  return std::nullopt;
}

std::optional<ClaimDecision> read_seeded_unary_io(const NodeView& node, UnaryIo& io) {
  if (auto d = io_count_decline(node, 1, 1, 1, 1, "expects 1 input and 1 output")) return d;
  if (auto d = seed_decline(node)) return d;
  auto x = node.input_info(0);
  auto y = node.output_info(0);
  if (!x || !y) return ClaimDecision::decline(decline_text::kInputOrOutputInfo);
  // Written only after both lookups have succeeded, so a decline leaves io as it was.
  io.x = std::move(*x);
  io.y = std::move(*y);
  return std::nullopt;
}

Result<std::optional<mx::array>> random_key(TranslationContext& ctx, const NodeDesc& node) {
  auto it = node.float_attrs.find("seed");
  if (it == node.float_attrs.end()) {
    // A compiled function would replay the global generator's key as a
    // constant, repeating its numbers on every run: such a trace fails and
    // the fused subgraph runs eagerly.
    if (ctx.in_compiled_trace()) {
      return fail(fmt::format("MLX: an unseeded {} cannot run in a compiled trace", node.op_type));
    }
    return std::optional<mx::array>();
  }
  float seed = it->second;
  // Nodes of control-flow bodies are not claimed one by one: the conversion
  // is checked here as well.
  if (!(seed > -1.0f && seed < kTwoTo64)) {
    return fail(fmt::format("MLX: {} seed {} is not representable as u64", node.op_type,
                            format_float(seed)));
  }
  // The cast drops the fraction: 3.9 gives 3, and -0.5, which the check above lets through, gives
  // 0. The check has to come first because converting a float outside the target's range is
  // undefined in C++; NaN fails both of its comparisons.
  auto value = static_cast<uint64_t>(seed);
  KORVANE_ASSIGN(auto key, ctx.emit([&](const mx::Stream&) { return mx::random::key(value); }));
  return std::optional<mx::array>(key);
}

std::string format_float(float v) {
  // fmt would print it in lower case.
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

std::optional<ClaimDecision> shape_compat_decline(const TensorInfo& x, const TensorInfo& y) {
  bool same = x.shape.size() == y.shape.size();
  for (size_t i = 0; same && i < x.shape.size(); ++i) {
    // A negative size is unknown and matches anything: [-1, 3] agrees with [2, 3], while [2, 3]
    // and [2, 4] do not agree.
    same = x.shape[i] < 0 || y.shape[i] < 0 || x.shape[i] == y.shape[i];
  }
  if (same) return std::nullopt;
  return ClaimDecision::decline(fmt::format("input/output shapes must be compatible, got {} -> {}",
                                            format_shape(x.shape), format_shape(y.shape)));
}

std::optional<ClaimDecision> dtype_attr_decline(int64_t dtype_attr, int32_t out_type) {
  if (dtype_attr == out_type) return std::nullopt;
  // The attribute is 64-bit and type codes are 32-bit. Narrowing 4294967297 would give 1, the code
  // of float32, and the text would name a type the node never asked for; values out of range are
  // named as type 0 instead.
  bool fits = dtype_attr >= std::numeric_limits<int32_t>::min() &&
              dtype_attr <= std::numeric_limits<int32_t>::max();
  const char* name = ort_dtype_name(fits ? static_cast<int32_t>(dtype_attr) : 0);
  return ClaimDecision::decline(
      fmt::format("dtype attribute {} must match output dtype {}", name, ort_dtype_name(out_type)));
}

}  // namespace korvane_ep::random
