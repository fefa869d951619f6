// What every attention lowering shares: the one entry to MLX's fused
// attention kernel, the mask builders, head splitting and the small readers.
//
// Layout: queries [B, Hq, Sq, D], keys [B, Hkv, Skv, D], values
// [B, Hkv, Skv, Dv]; Hq is a multiple of Hkv and query head h reads key/value
// head h / (Hq / Hkv). Masks are BOOL (true: may attend) or additive (0 or
// negative infinity).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/mlx.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep {
class TranslationContext;
class NodeView;
struct NodeDesc;
struct TensorRef;
}  // namespace korvane_ep

namespace korvane_ep::attention {

inline ClaimDecision decline(std::string why) { return ClaimDecision::decline(std::move(why)); }

// Inputs 0, 1 and 2 of a node.
struct Qkv {
  mx::array q, k, v;
};
Result<Qkv> input_qkv(TranslationContext& ctx, const NodeDesc& node);

// Mask modes of the fused kernel.
inline constexpr const char* kNoMask = "";
inline constexpr const char* kCausal = "causal";
inline constexpr const char* kArrayMask = "array";
// The fast-path mark of the provider's own attention kernel.
inline constexpr const char* kOwnAttentionKernel = "korvane_attention";

// The fused kernel. With an array mask inside the shapeless trace the mask is
// first tied to q's shape, so the trace keeps B, Hq and Sq symbolic.
Result<mx::array> sdpa(TranslationContext& ctx, const mx::array& q, const mx::array& k,
                       const mx::array& v, const char* mode, const std::optional<mx::array>& mask,
                       float scale);

// Chooses the mode: causal (any mask ignored), the mask (non-BOOL masks cast
// to dt), or none.
Result<mx::array> sdpa_dispatch(TranslationContext& ctx, const mx::array& q, const mx::array& k,
                                const mx::array& v, bool causal, bool has_mask,
                                const std::optional<mx::array>& mask, float scale, mx::Dtype dt);

// out with every query row that the mask leaves no key zeroed: the kernel
// gives NaN (additive) or the mean of V (BOOL) for such rows, the operator
// definitions give zeros.
Result<mx::array> zero_masked_rows(TranslationContext& ctx, const mx::array& out,
                                   const mx::array& mask);

// BOOL masks become where(mask, 0, -inf) in dt; others are cast to dt.
Result<mx::array> mask_as_additive(TranslationContext& ctx, const mx::array& mask, mx::Dtype dt);

// Additive [q_len, kv_len]: row r may attend columns 0 .. r + offset.
Result<mx::array> causal_mask_topleft(TranslationContext& ctx, int32_t q_len, int32_t kv_len,
                                      int32_t offset, mx::Dtype dt);

// 0 where allowed, -inf elsewhere, in dt.
Result<mx::array> additive_from_allowed(TranslationContext& ctx, const mx::array& allowed,
                                        mx::Dtype dt);

// [B, S, H*D] (or anything of that size) to [B, H, S, D].
Result<mx::array> split_heads(TranslationContext& ctx, const mx::array& x, int32_t b, int32_t s,
                              int32_t h, int32_t d);
// [B, H, S, D] to [B, S, H*D].
Result<mx::array> merge_heads(TranslationContext& ctx, const mx::array& x);

// The FLOAT attribute `scale` when present and non-zero, else 1/sqrt(head_size).
float attr_scale(const NodeDesc& node, int32_t head_size);
int64_t attr_int(const NodeDesc& node, const std::string& name, int64_t def);
// The element type of a tensor input; none when absent or untyped.
std::optional<int32_t> dtype_of(const NodeView& node, size_t i);

// A positive head count from an attribute, or the failure "{op}: {name} must
// be positive, got {v}" (lowerings inside control-flow bodies are not claimed
// one by one, so a divisor is never taken on trust).
Result<int32_t> positive_heads(const NodeDesc& node, const char* name);

}  // namespace korvane_ep::attention
