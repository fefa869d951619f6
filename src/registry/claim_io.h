// Claim steps and decline texts shared by operator modules: the prologue that
// checks a node's counts and reads its infos, and one spelling per decline
// kind.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "registry/claim_steps.h"
#include "registry/node_view.h"
#include "registry/registry.h"

namespace korvane_ep {

// Decline texts shared by claims.
namespace decline_text {
inline constexpr const char* kAnInputOrTheOutputInfo =
    "missing tensor type/shape info on an input or the output";
inline constexpr const char* kInputOrOutputInfo =
    "missing tensor type/shape info on input or output";
inline constexpr const char* kOutputInfo = "missing output tensor type/shape info";
inline constexpr const char* kBiasInfo = "missing tensor type/shape info on bias";
inline constexpr const char* kDataInputOrOutputInfo =
    "missing tensor type/shape info on the data input or output";
inline constexpr const char* kOnOutputInfo = "missing tensor type/shape info on output";
inline constexpr const char* kAnInputInfo = "missing tensor type/shape info on an input";
inline constexpr const char* kOutputTypeInfo = "missing output type/shape info";
inline constexpr const char* kInfo = "missing tensor type/shape info";
inline constexpr const char* kTheInputOrOutputInfo =
    "missing tensor type/shape info on the input or output";
inline constexpr const char* kAnInputOrOutputInfo =
    "missing tensor type/shape info on an input or output";
inline constexpr const char* kXScaleOrOutputInfo =
    "missing tensor type/shape info on X, scale, or output";
inline constexpr const char* kXOrFirstOutputInfo =
    "missing tensor type/shape info on X or the first output";
inline constexpr const char* kOutputInfoShort = "missing output info";
inline constexpr const char* kLabelScoreInfo = "missing label/score output info";
inline constexpr const char* kDataInfo = "missing data tensor type/shape info";
inline constexpr const char* kInputRankUnknown = "input rank is unknown (no shape information)";
inline constexpr const char* kOutputRankUnknown = "output rank is unknown (no shape information)";
inline constexpr const char* kAtLeastOneOutput = "requires at least one output";
inline constexpr const char* kScalarInput = "input must have rank >= 1 (got a scalar)";
inline constexpr const char kAxisOutOfRange[] = "axis {} is out of range for rank {}";
inline constexpr const char kOutputLacksInfo[] = "output lacks tensor type/shape info";
inline constexpr const char kInfoOnInput[] = "missing tensor type/shape info on input {}";
inline constexpr const char kInputHasNoInfo[] = "input[{}] has no tensor type/shape info";
inline constexpr const char kOutputNotMovable[] =
    "output dtype {} is not a movable dtype supported on GPU";
inline constexpr const char kDataNotMovable[] =
    "data dtype {} is not a movable dtype supported on GPU";
inline constexpr const char kOutputShapeIsInputShape[] =
    "output shape {} must equal input shape {}";
inline constexpr const char kInputLacksInfo[] = "input lacks tensor type/shape info";
inline constexpr const char kZeroPointsUint8[] = "zero_points must be uint8 when present";
}  // namespace decline_text

// The unknown-rank decline of a node: the input text when an input lacks
// shape information, else the output text.
const char* unknown_rank_text(const NodeView& node);

// The MLX primitives whose lack of Primitive::output_shapes keeps a lowering
// out of shapeless compiled functions.
enum class MlxPrimitive : uint8_t { Pad, RandomBits, Scan, Scatter, Slice, Split, View };

// "emits MLX {primitive}, which lacks Primitive::output_shapes in MLX 0.32.2".
constexpr const char* lacks_output_shapes(MlxPrimitive p) {
#define KORVANE_LACKS_OUTPUT_SHAPES(name) \
  "emits MLX " #name ", which lacks Primitive::output_shapes in MLX 0.32.2"
  switch (p) {
    case MlxPrimitive::Pad:
      return KORVANE_LACKS_OUTPUT_SHAPES(Pad);
    case MlxPrimitive::RandomBits:
      return KORVANE_LACKS_OUTPUT_SHAPES(RandomBits);
    case MlxPrimitive::Scan:
      return KORVANE_LACKS_OUTPUT_SHAPES(Scan);
    case MlxPrimitive::Scatter:
      return KORVANE_LACKS_OUTPUT_SHAPES(Scatter);
    case MlxPrimitive::Slice:
      return KORVANE_LACKS_OUTPUT_SHAPES(Slice);
    case MlxPrimitive::Split:
      return KORVANE_LACKS_OUTPUT_SHAPES(Split);
    case MlxPrimitive::View:
      return KORVANE_LACKS_OUTPUT_SHAPES(View);
  }
#undef KORVANE_LACKS_OUTPUT_SHAPES
  return "";
}

// Input and output count bounds of a claim's prologue, absent optional values
// included; kAnyCount leaves a bound open.
struct IoCounts {
  size_t in_lo, in_hi, out_lo, out_hi;
};

// The infos a prologue read, in the order it listed them.
struct ClaimIo {
  std::vector<TensorInfo> in, out;
};

// A count decline text used as written, without the counts appended.
struct FixedText {
  const char* text;
};

// Declines `fixed.text` unless both counts lie within bounds.
std::optional<ClaimDecision> io_count_decline(const NodeView& node, IoCounts counts,
                                              FixedText fixed);

// One side's count within [lo, hi], else the text with that count filled in.
std::optional<ClaimDecision> input_count_decline(const NodeView& node, size_t lo, size_t hi,
                                                 fmt::format_string<size_t> text);
std::optional<ClaimDecision> output_count_decline(const NodeView& node, size_t lo, size_t hi,
                                                  fmt::format_string<size_t> text);

// A claim's prologue: the counts within bounds, else "{expects}, got
// {n}in/{m}out" (or the fixed text); then tensor information on the listed
// inputs and outputs, else `missing`. Returns the decline, or nothing and io
// filled.
std::optional<ClaimDecision> read_claim_io(const NodeView& node, IoCounts counts,
                                           const char* expects, const std::vector<size_t>& ins,
                                           const std::vector<size_t>& outs, const char* missing,
                                           ClaimIo& io);
std::optional<ClaimDecision> read_claim_io(const NodeView& node, IoCounts counts, FixedText fixed,
                                           const std::vector<size_t>& ins,
                                           const std::vector<size_t>& outs, const char* missing,
                                           ClaimIo& io);

}  // namespace korvane_ep
