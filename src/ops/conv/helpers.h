// Helpers shared by the convolutions and pools: the channels-first /
// channels-last change, auto_pad resolution, the spatial attribute readers of
// claims and lowerings, spatial padding and the optional bias check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "lib/result.h"
#include "registry/node_view.h"

namespace korvane_ep::conv {

// Decline texts shared by the family's claims.
inline constexpr const char kKernelShapeMatchesW[] =
    "kernel_shape {} must match W spatial shape {}";
inline constexpr const char kFourPads[] = "pads must contain 4 non-negative values";
inline constexpr const char kGroupPositive[] = "group must be positive (got {})";
inline constexpr const char kWeightChannels[] =
    "W input-channel dim must equal X channels/group (got {} vs {}/{})";
inline constexpr const char kOutputShapeExpected[] =
    "output shape {} does not match expected {} (dynamic batch/spatial dims are wildcards)";
inline constexpr const char kAutoPadAndPads[] =
    "auto_pad and explicit pads cannot both be specified";
inline constexpr const char kTwoStrides[] = "strides must contain 2 positive spatial values";
inline constexpr const char kTwoDilations[] = "dilations must contain 2 positive spatial values";
inline constexpr const char kBiasDtypeShape[] = "optional bias must have dtype {} and shape [{}]";
inline constexpr const char kCeilModeUnsupported[] = "ceil_mode=1 is unsupported";
inline constexpr const char kLpPositive[] = "p must be positive (got {})";

// [N, C, L] -> [N, L, C] (n == 1) or [N, C, H, W] -> [N, H, W, C], row-major.
Result<mx::array> to_channels_last(TranslationContext& ctx, const mx::array& a, size_t n);
// The same permutation as a view: the provider's convolution kernels read
// either physical layout themselves.
Result<mx::array> channels_last_view(TranslationContext& ctx, const mx::array& a, size_t n);
// The inverse of to_channels_last as a view: the data stays channels-last, so
// element-wise consumers keep that layout and a following to_channels_last
// copies nothing.
Result<mx::array> from_channels_last(TranslationContext& ctx, const mx::array& a, size_t n);

// Explicit pads (n begin pads, then n end pads) for "SAME_UPPER", "SAME_LOWER"
// and "VALID"; none for any other text. in holds the n input extents; k, s and
// d at least n values each, every stride positive.
std::optional<std::vector<int64_t>> auto_pad_pads(const std::string& auto_pad,
                                                  const std::vector<int64_t>& in,
                                                  const std::vector<int64_t>& k,
                                                  const std::vector<int64_t>& s,
                                                  const std::vector<int64_t>& d);

// Claim-time "pads": 2n zeros when missing; else exactly 2n values >= 0.
std::optional<std::vector<int64_t>> read_pads(const NodeView& node, size_t n);
// Claim-time spatial list: exactly n values when present, n ones (ones set)
// or n zeros when missing; every value must be >= 1.
std::optional<std::vector<int64_t>> read_spatial_attribute(const NodeView& node,
                                                           const std::string& name, size_t n,
                                                           bool ones);

// Translation-time "pads": the stored list, or len zeros.
std::vector<int64_t> attr_or(const NodeDesc& node, size_t len);

// Lowering-side form of a spatial list as MLX takes it: the stored list (or
// len copies of dflt) when it holds exactly len values in [lo, INT32_MAX];
// else "{op}: {name} must hold {len} values in [{lo}, 2147483647] (got {list})".
// A lowering runs on nodes no claim has seen (control-flow bodies), and a
// value cut to 32 bits could reach MLX as a zero stride.
Result<std::vector<int32_t>> checked_ints(const std::string& op, const char* name,
                                          const std::vector<int64_t>& values, size_t len,
                                          int64_t lo);
Result<std::vector<int32_t>> spatial_ints(const NodeDesc& node, const char* name, size_t len,
                                          int64_t dflt, int64_t lo);

// Window of a convolution in MLX's form: n strides, begin and end pads and
// dilations each.
struct ConvWindow {
  std::vector<int32_t> strides, lo, hi, dilations;
};

// Conv of a channels-last X [N, (H,) W, C] with ONNX's W [M, C/group, (kH,) kW]
// into channels-last [N, (oh,) ow, M]. On the CPU backend, where MLX runs
// grouped convolutions as a naive loop, the form follows the group count:
// group 1 is one MLX convolution, group == C the provider's depthwise kernel
// (float16/bfloat16 computed in float32), any other group one convolution
// per group joined along the channels. Other devices take one MLX call. With
// a weight_key (W is a constant of the plan) the rearranged weight is kept
// in the plan's constant cache under that key. A bias [M] is added along the
// channels (by the provider's kernel itself where it can).
Result<mx::array> conv_channels_last(TranslationContext& ctx, const mx::array& xl,
                                     const mx::array& w, const std::string& weight_key,
                                     const ConvWindow& win, int32_t group,
                                     const std::optional<mx::array>& bias = std::nullopt);
// The weight key of a node whose input 1 is an initializer: its name; else empty.
std::string constant_weight_key(const NodeDesc& node);

// Pads axes 1 and 2 of a channels-last [N, H, W, C] array with pads
// [top, left, bottom, right] and value; a, unchanged, when every pad is 0.
Result<mx::array> pad_spatial(TranslationContext& ctx, const mx::array& a,
                              const std::vector<int32_t>& pads, const mx::array& value);

// No third input, or one of X's element type and shape exactly [m].
bool optional_bias_is_valid(const NodeView& node, int32_t x_type, int64_t m);

// in + pad_begin + pad_end and dilation * (kernel - 1) + 1, saturated to int64.
int64_t padded_extent(int64_t in, int64_t pad_begin, int64_t pad_end);
int64_t effective_kernel(int64_t kernel, int64_t dilation);

// The same float dtype (fp32/fp16/bf16) for every type in the list.
bool one_mlx_float(std::initializer_list<int32_t> types);

}  // namespace korvane_ep::conv
