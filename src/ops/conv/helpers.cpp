#include "ops/conv/helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bindings/element_types.h"
#include "registry/registry.h"

namespace korvane_ep::conv {

namespace {

using Wide = __int128;

int64_t saturate(Wide v) {
  constexpr Wide lo = std::numeric_limits<int64_t>::min();
  constexpr Wide hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::clamp(v, lo, hi));
}

std::vector<int32_t> channels_last_perm(size_t n) {
  return n == 1 ? std::vector<int32_t>{0, 2, 1} : std::vector<int32_t>{0, 2, 3, 1};
}

std::vector<int32_t> channels_first_perm(size_t n) {
  return n == 1 ? std::vector<int32_t>{0, 2, 1} : std::vector<int32_t>{0, 3, 1, 2};
}

}  // namespace

Result<mx::array> to_channels_last(TranslationContext& ctx, const mx::array& a, size_t n) {
  KORVANE_ASSIGN(auto t, ctx.transpose(a, channels_last_perm(n)));
  return ctx.contiguous(t);
}

Result<mx::array> from_channels_last(TranslationContext& ctx, const mx::array& a, size_t n) {
  KORVANE_ASSIGN(auto t, ctx.transpose(a, channels_first_perm(n)));
  return ctx.contiguous(t);
}

std::optional<std::vector<int64_t>> auto_pad_pads(const std::string& auto_pad,
                                                  const std::vector<int64_t>& in,
                                                  const std::vector<int64_t>& k,
                                                  const std::vector<int64_t>& s,
                                                  const std::vector<int64_t>& d) {
  const size_t n = in.size();
  if (auto_pad == "VALID") return std::vector<int64_t>(2 * n, 0);
  const bool upper = auto_pad == "SAME_UPPER";
  if (!upper && auto_pad != "SAME_LOWER") return std::nullopt;
  std::vector<int64_t> pads(2 * n, 0);
  for (size_t i = 0; i < n; ++i) {
    // ceil(in / s) without the overflow of in + s - 1.
    Wide out = in[i] / s[i] + (in[i] % s[i] != 0 ? 1 : 0);
    Wide total = (out - 1) * s[i] + Wide(d[i]) * (k[i] - 1) + 1 - in[i];
    int64_t t = saturate(std::max<Wide>(total, 0));
    int64_t half = t / 2;
    pads[i] = upper ? half : t - half;
    pads[n + i] = upper ? t - half : half;
  }
  return pads;
}

std::optional<std::vector<int64_t>> read_pads(const NodeView& node, size_t n) {
  auto pads = node.ints_attr("pads");
  if (!pads) return std::vector<int64_t>(2 * n, 0);
  if (pads->size() != 2 * n) return std::nullopt;
  for (int64_t v : *pads) {
    if (v < 0) return std::nullopt;
  }
  return pads;
}

std::optional<std::vector<int64_t>> read_spatial_attribute(const NodeView& node,
                                                           const std::string& name, size_t n,
                                                           bool ones) {
  auto values = node.ints_attr(name);
  if (values && values->size() != n) return std::nullopt;
  std::vector<int64_t> out = values ? *values : std::vector<int64_t>(n, ones ? 1 : 0);
  for (int64_t v : out) {
    if (v < 1) return std::nullopt;
  }
  return out;
}

std::vector<int64_t> attr_or(const NodeDesc& node, size_t len) {
  const auto* pads = node.ints_attr("pads");
  return pads != nullptr ? *pads : std::vector<int64_t>(len, 0);
}

Result<std::vector<int32_t>> checked_ints(const std::string& op, const char* name,
                                          const std::vector<int64_t>& values, size_t len,
                                          int64_t lo) {
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  bool fits = values.size() == len;
  for (int64_t v : values) fits = fits && v >= lo && v <= hi;
  if (!fits) {
    return fail(fmt::format("{}: {} must hold {} values in [{}, {}] (got {})", op, name, len, lo,
                            hi, format_shape(values)));
  }
  return std::vector<int32_t>(values.begin(), values.end());
}

Result<std::vector<int32_t>> spatial_ints(const NodeDesc& node, const char* name, size_t len,
                                          int64_t dflt, int64_t lo) {
  const auto* given = node.ints_attr(name);
  return checked_ints(node.op_type, name, given ? *given : std::vector<int64_t>(len, dflt), len,
                      lo);
}

Result<mx::array> pad_spatial(TranslationContext& ctx, const mx::array& a,
                              const std::vector<int32_t>& pads, const mx::array& value) {
  if (std::all_of(pads.begin(), pads.end(), [](int32_t p) { return p == 0; })) return a;
  mx::Shape low{pads[0], pads[1]};
  mx::Shape high{pads[2], pads[3]};
  KORVANE_ASSIGN(auto padded, ctx.emit([&](const mx::Stream& s) {
    return mx::pad(a, {1, 2}, low, high, value, "constant", s);
  }));
  return ctx.contiguous(padded);
}

bool optional_bias_is_valid(const NodeView& node, int32_t x_type, int64_t m) {
  if (node.num_inputs() < 3 || !node.input_present(2)) return true;
  auto b = node.input_info(2);
  if (!b) return false;
  return b->elem_type == x_type && b->shape.size() == 1 && b->shape[0] == m;
}

int64_t padded_extent(int64_t in, int64_t pad_begin, int64_t pad_end) {
  return saturate(Wide(in) + pad_begin + pad_end);
}

int64_t effective_kernel(int64_t kernel, int64_t dilation) {
  return saturate(Wide(dilation) * (kernel - 1) + 1);
}

bool one_mlx_float(std::initializer_list<int32_t> types) {
  int32_t first = *types.begin();
  if (!is_mlx_float(first)) return false;
  return std::all_of(types.begin(), types.end(), [&](int32_t t) { return t == first; });
}

}  // namespace korvane_ep::conv
