// Claims of Conv, ConvTranspose, DeformConv and the pools (forms claimed and
// exact decline texts) and the pure convolution helpers.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "claim_table.h"
#include "ops/conv/helpers.h"

using namespace korvane_ep;

namespace {

using namespace claim_cases;
using claim_table::check_table;

// Returns a setter that is applied to the fake node later, so the values are captured by copy. The
// name stays a bare pointer and must outlive the setter, as a string literal does.
auto ints(const char* name, std::vector<int64_t> v) {
  return [name, v](fake_graph::Node& n) { n.attr_ints(name, v); };
}
auto text(const char* name, const char* v) {
  return [name, v](fake_graph::Node& n) { n.attr_string(name, v); };
}
auto integer(const char* name, int64_t v) {
  return [name, v](fake_graph::Node& n) { n.attr_int(name, v); };
}
// Joins several setters into one, since a table row has room for a single setter. The result is
// itself a setter and can be nested, as the DeformConv table does with its shared groups.
template <typename... F>
auto all(F... fs) {
  // The fold over the comma operator runs the setters from left to right, in the order they were
  // passed.
  return [=](fake_graph::Node& n) { (fs(n), ...); };
}

// A row holds the op, the opset, the inputs and outputs as dtype and shape, an attribute setter
// ({} for none) and the expected result: nullopt when the node is claimed, otherwise the exact
// decline text. A dim of -1 is dynamic. Rewording a message in the provider means changing the row
// here too.
TEST(ConvClaims, Table) {
  // The expected spatial size is (in + pads - effective kernel) / stride + 1, where the effective
  // kernel is (k - 1) * dilation + 1. Length 9 with kernel 3 and dilation 2 has effective kernel 5
  // and gives 5, so [1, 3, 5] is claimed and [1, 3, 7] declined. Explicit pads clash with auto_pad
  // even when they are all zero, and auto_pad values are case-sensitive. Rows that break an
  // attribute rule expect that rule's text even where the output shape is wrong as well, as with
  // strides {2, 2} on a Conv1D, so the order of the checks matters.
  check_table({
      {"Conv", 17, {{F32, {-1, 3, -1, -1}}, {F32, {4, 3, 3, 3}}}, {{F32, {-1, 4, -1, -1}}},
       ints("pads", {1, 1, 1, 1}), std::nullopt},
      {"Conv", 17, {{F32, {1, 3, -1, -1}}, {F32, {4, 3, 3, 3}}}, {{F32, {1, 4, 7, 7}}},
       text("auto_pad", "SAME_UPPER"), std::nullopt},
      {"Conv", 17, {{F32, {1, 1, 4, 4}}, {F32, {1, 1, 3, 3}}}, {{F32, {1, 1, 2, 2}}},
       all(text("auto_pad", "SAME_LOWER"), ints("strides", {2, 2})), std::nullopt},
      {"Conv", 17, {{F32, {1, 1, 4, 4}}, {F32, {1, 1, 3, 3}}}, {{F32, {1, 1, 4, 4}}},
       all(text("auto_pad", "SAME_UPPER"), ints("pads", {0, 0, 0, 0})),
       "auto_pad and explicit pads cannot both be specified"},
      {"Conv", 17, {{F32, {1, 1, 4, 4}}, {F32, {1, 1, 3, 3}}}, {{F32, {1, 1, 4, 4}}},
       text("auto_pad", "same_upper"), "unsupported auto_pad value \"same_upper\""},
      {"Conv", 17, {{F16, {1, 4, 5, 5}}, {F16, {4, 1, 3, 3}}, {F16, {4}}}, {{F16, {1, 4, 3, 3}}},
       integer("group", 4), std::nullopt},
      {"Conv", 17, {{F32, {1, 3, 5, 5}}, {F32, {4, 1, 3, 3}}}, {{F32, {1, 4, 3, 3}}},
       integer("group", 2),
       "group 2 must divide both input channels 3 and output channels 4"},
      {"Conv", 17, {{F32, {1, 3, 5, 5}}, {F32, {4, 3, 3, 3}}}, {{F32, {1, 4, 3, 3}}},
       integer("group", 0), "group must be positive (got 0)"},
      {"Conv", 17, {{F32, {1, 4, 5, 5}}, {F32, {4, 4, 3, 3}}}, {{F32, {1, 4, 3, 3}}},
       integer("group", 2), "W input-channel dim must equal X channels/group (got 4 vs 4/2)"},
      {"Conv", 17, {{F32, {1, 3, 5, 5}}, {F32, {4, 3, 3, 3}}, {F32, {1, 4}}}, {{F32, {1, 4, 3, 3}}},
       {}, "optional bias must have dtype fp32 and shape [4]"},
      {"Conv", 17, {{F32, {1, 3, 5, 5, 5}}, {F32, {4, 3, 3, 3, 3}}}, {{F32, {1, 4, 3, 3, 3}}}, {},
       "only rank-3 Conv1D and rank-4 Conv2D are supported (got X rank 5); dynamic "
       "batch/spatial dims are supported"},
      {"Conv", 17, {{F32, {1, -1, 5}}, {F32, {4, 3, 3}}}, {{F32, {1, 4, 3}}}, {},
       "X channel dim must be statically known and positive (shape [1, -1, 5]); dynamic "
       "batch/spatial dims are supported"},
      {"Conv", 17, {{F32, {1, 3, 5}}, {F32, {4, 3, -1}}}, {{F32, {1, 4, 3}}}, {},
       "W must have rank 3 with all dims statically known and positive (shape [4, 3, -1])"},
      {"Conv", 17, {{F32, {1, 1, 2, 2}}, {F32, {1, 1, 3, 3}}}, {{F32, {1, 1, 1, 1}}}, {},
       "padded spatial dim 0 (2) is smaller than effective kernel 3"},
      {"Conv", 17, {{F32, {1, 2, 9}}, {F32, {3, 2, 3}}}, {{F32, {1, 3, 5}}}, ints("dilations", {2}),
       std::nullopt},
      {"Conv", 17, {{F32, {1, 2, 9}}, {F32, {3, 2, 3}}}, {{F32, {1, 3, 7}}}, ints("dilations", {2}),
       "output shape [1, 3, 7] does not match expected [1, 3, 5] (dynamic batch/spatial dims "
       "are wildcards)"},
      {"Conv", 17, {{F32, {1, 2, 9}}, {F32, {3, 2, 3}}}, {{F32, {1, 3, 6}}},
       ints("strides", {2, 2}), "strides must contain 1 positive spatial values"},
      {"Conv", 17, {{F32, {1, 2, 9}}, {F32, {3, 2, 3}}}, {{F32, {1, 3, 7}}},
       ints("pads", {1}), "pads must contain 2 non-negative values"},
      {"Conv", 17, {{F32, {1, 2, 9}}, {F32, {3, 2, 3}}}, {{F32, {1, 3, 7}}},
       ints("kernel_shape", {2}), "kernel_shape [2] must match W spatial shape [3]"},
      {"Conv", 17, {{F32, {1, 2, 9}}, {F32, {3, 2, 3}}}, {{F32, {1, 3, 7}}},
       ints("kernel_shape", {3, 3}), "kernel_shape must contain 1 values (got [3, 3])"},
      {"Conv", 17, {{F32, {1, 2, 9}}, {F32, {3, 2, 3}}}, {{F32, {1, 3, 7, 1}}}, {},
       "output rank must be 3 to match X (got rank 4)"},
      {"Conv", 17, {{F32, {1, 2, 9}}, {F32, {3, 2, 3}}}, {{F16, {1, 3, 7}}}, {},
       "X/W/output must share one float dtype (fp32/fp16/bf16), got fp32, fp32 -> fp16"},
  });
}

// The weight layout differs from Conv: W is [input channels, output channels / group, kH, kW].
// Hence {4, 2, 3, 3} takes 4 channels to 2, and a bias needs 2 values, not 4.
TEST(ConvClaims, ConvTransposeTable) {
  const auto op = "ConvTranspose";
  // The expected size is (in - 1) * stride - pads + effective kernel + output_padding: 2 * 2 - 2 +
  // 3 + 1 = 6, so 5, the size without output_padding, is declined. Pads must match at both ends of
  // each axis: {0, 1, 0, 1} passes and gives 5x3, while {1, 0, 0, 0} is refused although its
  // declared 4x5 is arithmetically right. A 1x1 input with kernel 1 and pads of 1 comes to 0 - 2 +
  // 1 = -1 and is declined. Batch may be dynamic, height and width may not.
  check_table({
      {op, 17, {{F32, {1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, 6, 6}}},
       all(ints("strides", {2, 2}), ints("pads", {1, 1, 1, 1}), ints("output_padding", {1, 1})),
       std::nullopt},
      {op, 17, {{F32, {1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, 5, 5}}},
       all(ints("strides", {2, 2}), ints("pads", {1, 1, 1, 1}), ints("output_padding", {1, 1})),
       "output shape [1, 2, 5, 5] does not match expected [1, 2, 6, 6]"},
      {op, 17, {{F32, {-1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {-1, 2, 5, 5}}}, {},
       std::nullopt},
      {op, 17, {{F32, {1, 4, -1, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, -1, 5}}}, {},
       "ConvTranspose requires rank-4 X with static positive channel/spatial dims (shape [1, 4, "
       "-1, 3]); dynamic batch is supported"},
      {op, 17, {{F32, {1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, 7, 7}}},
       all(ints("strides", {2, 2}), ints("output_padding", {2, 0})),
       "output_padding must contain 2 non-negative values smaller than strides [2, 2] (got [2, "
       "0])"},
      {op, 17, {{F32, {1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, 5, 5}}},
       ints("output_padding", {0}),
       "output_padding must contain 2 non-negative values smaller than strides [1, 1] (got [0])"},
      {op, 17, {{F32, {1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, 5, 3}}},
       ints("pads", {0, 1, 0, 1}), std::nullopt},
      {op, 17, {{F32, {1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, 4, 5}}},
       ints("pads", {1, 0, 0, 0}), "ConvTranspose requires symmetric pads (got [1, 0, 0, 0])"},
      {op, 17, {{F32, {1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, 5, 5}}},
       text("auto_pad", "VALID"), "ConvTranspose supports only auto_pad=NOTSET"},
      {op, 17, {{F32, {1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, 5, 5}}},
       ints("output_shape", {5, 5}), "the output_shape attribute is unsupported"},
      {op, 17, {{F32, {1, 3, 3, 3}}, {F32, {4, 2, 3, 3}}}, {{F32, {1, 2, 5, 5}}}, {},
       "W input-channel dim 4 must match X channels 3"},
      {op, 17, {{F32, {1, 1, 1, 1}}, {F32, {1, 1, 1, 1}}}, {{F32, {1, 1, 1, 1}}},
       ints("pads", {1, 1, 1, 1}), "derived output spatial shape must be positive (got [-1, -1])"},
      {op, 17, {{F32, {1, 4, 3, 3}}, {F32, {4, 2, 3, 3}}, {F32, {4}}}, {{F32, {1, 2, 5, 5}}}, {},
       "optional bias must have dtype fp32 and shape [2]"},
  });
}

TEST(PoolClaims, GlobalTable) {
  // Global pools reduce both spatial axes to 1 and keep the rank, so [2, 3, 1] is refused for [2,
  // 3, 1, 1]. A dynamic batch is accepted, but a dynamic height or width is declined even though
  // the output shape would not depend on it. The Lp form has its own wording for that, and p must
  // be at least 1.
  check_table({
      {"GlobalAveragePool", 17, {{F32, {-1, 3, 4, 5}}}, {{F32, {-1, 3, 1, 1}}}, {}, std::nullopt},
      {"GlobalMaxPool", 17, {{F32, {2, 3, -1, 5}}}, {{F32, {2, 3, 1, 1}}}, {},
       "global Pool requires rank-4 input with static positive channel/spatial dims (shape [2, "
       "3, -1, 5]); dynamic batch is supported"},
      {"GlobalMaxPool", 17, {{F32, {2, 3, 4, 5}}}, {{F32, {2, 3, 1}}}, {},
       "output shape [2, 3, 1] does not match expected [2, 3, 1, 1]"},
      {"GlobalAveragePool", 17, {{F32, {2, 3, 4, 5}}}, {{F16, {2, 3, 1, 1}}}, {},
       "input/output must share one float dtype (fp32/fp16/bf16), got fp32 -> fp16"},
      {"GlobalLpPool", 17, {{F32, {2, 3, 4, 5}}}, {{F32, {2, 3, 1, 1}}}, integer("p", 0),
       "p must be positive (got 0)"},
      {"GlobalLpPool", 17, {{F32, {2, 3, 4, -1}}}, {{F32, {2, 3, 1, 1}}}, {},
       "GlobalLpPool requires rank-4 input with static positive channel/spatial dims (shape [2, "
       "3, 4, -1]); dynamic batch is supported"},
  });
}

TEST(PoolClaims, WindowedTable) {
  // Ends the shape-mismatch text of AveragePool, which accepts dynamic spatial dims. LpPool
  // requires them to be static, so its mismatch text in the last row does not have this ending.
  const std::string wild = " (dynamic batch/spatial dims are wildcards)";
  // Without pads, 4x4 under a 3x3 window gives 4 - 3 + 1 = 2 per axis, and LpPool's 2x2 window
  // gives 3. Some rows declare the right shape so that just the named option can decline them:
  // ceil_mode=1 is refused although 4x4 divides evenly and rounding changes nothing, and dilation
  // 2 on 5x5 is refused although an effective kernel of 5 does give 1x1. A second MaxPool output
  // is reported before its shape, which would not match either. A missing kernel_shape is printed
  // as [].
  check_table({
      {"MaxPool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 4, 4}}},
       all(ints("kernel_shape", {3, 3}), ints("pads", {1, 1, 1, 1})), std::nullopt},
      {"MaxPool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 4, 4}}, {I64, {1, 3, 4, 4}}},
       ints("kernel_shape", {3, 3}),
       "MaxPool indices output is unsupported (expects 1 output, got 2)"},
      {"MaxPool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 2, 2}}},
       all(ints("kernel_shape", {3, 3}), integer("storage_order", 1)),
       "storage_order=1 is unsupported"},
      {"AveragePool", 17, {{F32, {1, 3, -1, -1}}}, {{F32, {1, 3, -1, -1}}},
       all(ints("kernel_shape", {3, 3}), text("auto_pad", "SAME_UPPER")), std::nullopt},
      {"AveragePool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 4, 4}}},
       all(ints("kernel_shape", {3, 3}), text("auto_pad", "FOO")),
       "unsupported auto_pad value \"FOO\""},
      {"AveragePool", 17, {{F32, {1, 3, -1, 4}}}, {{F32, {1, 3, -1, 4}}},
       all(ints("kernel_shape", {3, 3}), text("auto_pad", "FOO")), std::nullopt},
      {"AveragePool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 2, 2}}},
       all(ints("kernel_shape", {3, 3}), text("auto_pad", "VALID"), ints("pads", {0, 0, 0, 0})),
       "auto_pad and explicit pads cannot both be specified"},
      {"AveragePool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 2, 2}}},
       all(ints("kernel_shape", {3, 3}), integer("count_include_pad", 2)),
       "count_include_pad must be 0 or 1 (got 2)"},
      {"AveragePool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 2, 2}}}, {},
       "kernel_shape must contain 2 positive values (got [])"},
      {"AveragePool", 17, {{F32, {1, 3, 2, 2}}}, {{F32, {1, 3, 1, 1}}},
       ints("kernel_shape", {3, 3}),
       "padded spatial shape [2, 2] is smaller than kernel [3, 3]"},
      {"AveragePool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 3, 3}}},
       ints("kernel_shape", {3, 3}),
       "output shape [1, 3, 3, 3] does not match expected [1, 3, 2, 2]" + wild},
      {"AveragePool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 2, 2}}},
       all(ints("kernel_shape", {3, 3}), integer("ceil_mode", 1)), "ceil_mode=1 is unsupported"},
      {"MaxPool", 17, {{F32, {1, 3, 5, 5}}}, {{F32, {1, 3, 1, 1}}},
       all(ints("kernel_shape", {3, 3}), ints("dilations", {2, 2})),
       "dilated pooling is unsupported (dilations must be [1, 1], got [2, 2])"},
      {"MaxPool", 17, {{F32, {1, 3, 4, 4}}}, {{F16, {1, 3, 2, 2}}}, ints("kernel_shape", {3, 3}),
       "input/output must share one float dtype (fp32/fp16/bf16), got fp32 -> fp16"},
      {"LpPool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 3, 3}}},
       all(ints("kernel_shape", {2, 2}), integer("p", 1)), std::nullopt},
      {"LpPool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 4, 4}}},
       all(ints("kernel_shape", {2, 2}), text("auto_pad", "VALID")),
       "LpPool supports only auto_pad=NOTSET"},
      {"LpPool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 3, 3}}},
       all(ints("kernel_shape", {2, 2}), integer("p", 0)), "p must be positive (got 0)"},
      {"LpPool", 17, {{F32, {1, 3, 4, -1}}}, {{F32, {1, 3, 3, -1}}}, ints("kernel_shape", {2, 2}),
       "LpPool requires rank-4 input with static positive channel/spatial dims (shape [1, 3, 4, "
       "-1]); dynamic batch is supported"},
      {"LpPool", 17, {{F32, {1, 3, 4, 4}}}, {{F32, {1, 3, 2, 3}}}, ints("kernel_shape", {2, 2}),
       "output shape [1, 3, 2, 3] does not match expected [1, 3, 3, 3]"},
  });
}

// DeformConv takes X, W and offset, then an optional bias and an optional mask. Unlike Conv and
// ConvTranspose above, it also needs a static batch: an X of [-1, 4, 5, 5] is declined.
TEST(ConvClaims, DeformConvTable) {
  const auto op = "DeformConv";
  // Sized for group 2 and offset_group 2. W's second dim is 4 / 2 = 2 channels per group. The
  // offset carries two coordinates per offset group and kernel cell, 2 * 2 * 9 = 36 channels, at
  // the 3x3 output positions that a 3x3 kernel leaves on 5x5.
  const std::vector<claim_table::In> ins = {
      {F32, {1, 4, 5, 5}}, {F32, {6, 2, 3, 3}}, {F32, {1, 36, 3, 3}}};
  // Appends to a copy of the base inputs, so the order of extra counts: bias first, then mask. The
  // base list stays unchanged for the other rows.
  auto with = [&](std::vector<claim_table::In> extra) {
    std::vector<claim_table::In> v = ins;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // Both attributes are needed for the base shapes to be valid. Rows that test a bad group or
  // offset_group set their own values instead.
  const auto groups = all(integer("group", 2), integer("offset_group", 2));
  // The first two rows differ only in the opset: 22 has a handler and 19 does not. The mask holds
  // one value per offset group and kernel cell, 2 * 9 = 18 channels, so 9 is refused. Group 3
  // divides the 6 outputs but not the 4 inputs. Dilation 3 stretches the kernel to (3 - 1) * 3 + 1
  // = 7, more than the unpadded 5. An offset laid out channels-last is refused by shape.
  check_table({
      {op, 22, ins, {{F32, {1, 6, 3, 3}}}, groups, std::nullopt},
      {op, 19, ins, {{F32, {1, 6, 3, 3}}}, groups,
       "no MLX handler for DeformConv at opset 19 — add a claim+handler in src/ops and register "
       "it"},
      {op, 22, with({{F32, {6}}, {F32, {1, 18, 3, 3}}}), {{F32, {1, 6, 3, 3}}}, groups,
       std::nullopt},
      {op, 22, with({{F32, {6}}, {F32, {1, 9, 3, 3}}}), {{F32, {1, 6, 3, 3}}}, groups,
       "mask must have dtype fp32 and shape [1, 18, 3, 3]"},
      {op, 22, with({{F32, {1, 6}}}), {{F32, {1, 6, 3, 3}}}, groups,
       "bias must have dtype fp32 and shape [6]"},
      {op, 22, {{F32, {-1, 4, 5, 5}}, {F32, {6, 2, 3, 3}}, {F32, {1, 36, 3, 3}}},
       {{F32, {1, 6, 3, 3}}}, groups,
       "DeformConv requires static positive rank-4 NCHW X (shape [-1, 4, 5, 5])"},
      {op, 22, {{F32, {1, 4, 5, 5}}, {F32, {6, 2, 3, 3}}, {F32, {1, 3, 3, 36}}},
       {{F32, {1, 6, 3, 3}}}, groups, "offset shape [1, 3, 3, 36] must be [1, 36, 3, 3]"},
      {op, 22, ins, {{F32, {1, 6, 3, 3}}}, all(integer("group", 2), integer("offset_group", 3)),
       "offset_group 3 must divide input channels 4"},
      {op, 22, ins, {{F32, {1, 6, 3, 3}}}, integer("group", 3),
       "group 3 must divide input channels 4 and output channels 6"},
      {op, 22, {{F32, {1, 4, 5, 5}}, {F16, {6, 2, 3, 3}}, {F32, {1, 36, 3, 3}}},
       {{F32, {1, 6, 3, 3}}}, groups, "X/W/offset/output must share one float dtype (fp32/fp16/bf16), got fp32, fp16, "
               "fp32, -> fp32"},
      {op, 22, ins, {{F32, {1, 6, 3, 3}}}, all(groups, ints("kernel_shape", {3, 0})),
       "kernel_shape must contain 2 positive values"},
      {op, 22, ins, {{F32, {1, 6, 3, 3}}}, all(groups, ints("dilations", {3, 3})),
       "padded input [5, 5] is smaller than effective kernel [7, 7]"},
  });
}

TEST(ConvHelpers, AutoPadPads) {
  using V = std::vector<int64_t>;
  // in, k, s and d are input size, kernel, stride and dilation, one value per spatial axis. The
  // result lists all begins and then all ends, so two axes under VALID give four zeros. nullopt
  // means that the mode yields no pads, which covers NOTSET as well as a misspelt or lower-case
  // name.
  struct Row {
    const char* mode;
    V in, k, s, d;
    std::optional<V> want;
  };
  // SAME aims at ceil(in / stride) outputs. Input 5, kernel 3, stride 2 needs 3 outputs and 2 * 2
  // + 3 - 5 = 2 pads, one on each side. Input 4 needs 1 pad, which goes to the end for UPPER and
  // to the beginning for LOWER. Input 6 with kernel 1 and stride 4 comes to 4 + 1 - 6 = -1, which
  // counts as 0. With dilation INT64_MAX the effective kernel does not fit in 64 bits; the
  // expected total is then INT64_MAX, split so that the end gets the odd one.
  const std::vector<Row> rows = {
      {"SAME_UPPER", {5}, {3}, {2}, {1}, V{1, 1}},
      {"SAME_UPPER", {4}, {3}, {2}, {1}, V{0, 1}},
      {"SAME_LOWER", {4}, {3}, {2}, {1}, V{1, 0}},
      {"SAME_UPPER", {6}, {1}, {4}, {1}, V{0, 0}},
      {"SAME_LOWER", {7}, {3}, {1}, {2}, V{2, 2}},
      {"VALID", {7, 3}, {3, 3}, {1, 1}, {1, 1}, V{0, 0, 0, 0}},
      {"SAME_UPPER", {7}, {3}, {INT64_MAX}, {INT64_MAX}, V{INT64_MAX / 2, INT64_MAX - INT64_MAX / 2}},
      {"same_upper", {7}, {3}, {1}, {1}, std::nullopt},
      {"NOTSET", {7}, {3}, {1}, {1}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    // Comparing optionals checks both whether there is a result and its values, so nullopt and a
    // list of zeros are different outcomes.
    EXPECT_EQ(conv::auto_pad_pads(r.mode, r.in, r.k, r.s, r.d), r.want);
  }
}

}  // namespace
