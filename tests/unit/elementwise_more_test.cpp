// Claims of the comparison, logical, bitwise, cast, softmax-family, predicate
// and Mod rows: which forms are claimed and the exact decline texts, which
// ONNX Runtime never shows.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "claim_table.h"
#include "registry/node_view.h"
#include "registry/registry.h"

using namespace korvane_ep;

namespace {

using namespace claim_cases;
using claim_table::Case;
using claim_table::check_table;
using claim_table::int_attr;

// Builds the attribute setter for a table row. The lambda keeps the bare pointer, so d must
// outlive the check; string literals do.
auto direction(const char* d) {
  return [d](fake_graph::Node& n) { n.attr_string("direction", d); };
}

// Shapes are aligned from the right, so the 3 of [2, 3] meets the 2 of [2] and neither is 1. Both
// the comparison and the Mod tables expect this text.
const std::string kBroadcast23v2 =
    "only scalar or trailing-suffix broadcast is supported (shapes [2, 3] vs [2])";

// A table row gives the operator, opset, input types and shapes, output types and shapes, an
// attribute setter and the expected decline text, where nullopt means the node is claimed. A
// trailing string, where present, is the operator's domain. The texts are compared in full, so
// rewording a decline reason means changing the row too.
TEST(ElementwiseMoreClaims, ComparisonLogicalBitwise) {
  // Bool gets this same text in the BitwiseOr row, since it does not count as an integer dtype.
  // BitwiseNot has one input and so its own wording.
  const std::string no_u64 = "inputs/output must share an integer dtype other than uint64";
  // Equal takes bool where Greater refuses it, while uint64 is fine for Greater but not for the
  // bitwise operators. The int32 against int64 row also has a non-bool output, and its text shows
  // that the input dtypes are compared before the output is looked at.
  check_table({
      {"Equal", 13, {{BOOL, {2}}, {BOOL, {2}}}, {{BOOL, {2}}}, {}, std::nullopt},
      {"Greater", 13, {{BOOL, {2}}, {BOOL, {2}}}, {{BOOL, {2}}}, {},
       "input dtype bool not supported (numeric only)"},
      {"Greater", 13, {{U64, {2}}, {U64, {2}}}, {{BOOL, {2}}}, {}, std::nullopt},
      {"LessOrEqual", 16, {{F64, {2}}, {F64, {2}}}, {{BOOL, {2}}}, {}, std::nullopt},
      {"Equal", 13, {{I32, {2}}, {I64, {2}}}, {{I32, {2}}}, {},
       "the two inputs must share a dtype (got int32 vs int64)"},
      {"Less", 13, {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, {}, "output must be bool (got int32)"},
      {"Equal", 13, {{F32, {2, 3}}, {F32, {3}}}, {{BOOL, {2, 3}}}, {}, std::nullopt},
      {"Equal", 13, {{F32, {2, 3}}, {F32, {2}}}, {{BOOL, {2, 3}}}, {}, kBroadcast23v2},
      {"Equal", 13, {{F32, {2}}}, {{BOOL, {2}}}, {},
       "expects 2 inputs and 1 output, got 1in/1out"},
      {"And", 7, {{F32, {2}}, {F32, {2}}}, {{BOOL, {2}}}, {},
       "logical ops need bool inputs and output (got fp32, fp32 -> bool)"},
      {"Xor", 7, {{BOOL, {2, 3}}, {BOOL, {}}}, {{BOOL, {2, 3}}}, {}, std::nullopt},
      {"Not", 1, {{F32, {2}}}, {{BOOL, {2}}}, {},
       "Not needs a bool input and output (got fp32 -> bool)"},
      {"BitwiseAnd", 18, {{I8, {2}}, {I8, {2}}}, {{I8, {2}}}, {}, std::nullopt},
      {"BitwiseAnd", 18, {{U64, {2}}, {U64, {2}}}, {{U64, {2}}}, {}, no_u64},
      {"BitwiseOr", 18, {{BOOL, {2}}, {BOOL, {2}}}, {{BOOL, {2}}}, {}, no_u64},
      {"BitwiseNot", 18, {{U64, {2}}}, {{U64, {2}}}, {},
       "input/output must share an integer dtype other than uint64"},
      {"BitwiseNot", 18, {{U16, {2}}}, {{U16, {2}}}, {}, std::nullopt},
  });
}

TEST(ElementwiseMoreClaims, BitShift) {
  // The opset in the text is the node's own. The same int32 node is claimed once its opset is 28.
  const std::string type_text =
      "BitShift requires an unsigned integer, or a signed integer at opset>=28 (got int32 at "
      "opset 11)";
  // Direction is compared exactly, so lower-case left is refused, and a missing attribute reads as
  // the empty string. Quotes and newlines inside the value are escaped in the message, which keeps
  // it on one line.
  check_table({
      {"BitShift", 11, {{U8, {2}}, {U8, {2}}}, {{U8, {2}}}, direction("LEFT"), std::nullopt},
      {"BitShift", 11, {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, direction("RIGHT"), type_text},
      {"BitShift", 28, {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, direction("RIGHT"), std::nullopt},
      // The type test comes before the direction test.
      {"BitShift", 11, {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, direction("left"), type_text},
      {"BitShift", 11, {{U8, {2}}, {U8, {2}}}, {{U8, {2}}}, direction("left"),
       "direction must be the required string LEFT or RIGHT, got \"left\""},
      {"BitShift", 11, {{U8, {2}}, {U8, {2}}}, {{U8, {2}}}, {},
       "direction must be the required string LEFT or RIGHT, got \"\""},
      {"BitShift", 11, {{U8, {2}}, {U8, {2}}}, {{U8, {2}}}, direction("a\"b\n"),
       "direction must be the required string LEFT or RIGHT, got \"a\\\"b\\n\""},
      {"BitShift", 11, {{U8, {2}}, {I8, {2}}}, {{U8, {2}}}, direction("LEFT"),
       "inputs/output must share one dtype (got uint8, int8 -> uint8)"},
  });
}

TEST(ElementwiseMoreClaims, Casts) {
  // The dtype constants of the table double as values of the to attribute, so one name can serve
  // for the output type and for the attribute.
  auto to = [](int64_t t) { return int_attr("to", t); };
  // Follows the source and target names in every Cast decline; CastLike has a shorter text of its
  // own.
  const std::string tail =
      " is not claimed: only float<->float (fp32/fp16/bf16), int32<->int64, "
      "int32/int64<->fp32/fp16, and bool<->int32/int64 are verified bit-identical to CPU";
  // An identity conversion is declined for Cast but claimed for CastLike, as the int32 and fp64
  // rows show; uint64 to uint64 is still refused. CastLike takes its target from the second input,
  // and the output must agree with it. For BitCast, fp32 to fp64 fails on the type before the
  // unequal widths are considered, and [2, 3] to [3, 2] fails although the element count is the
  // same.
  check_table({
      {"Cast", 19, {{F32, {2}}}, {{I32, {2}}}, to(I32), std::nullopt},
      {"Cast", 19, {{F16, {2}}}, {{BF16, {2}}}, to(BF16), std::nullopt},
      {"Cast", 19, {{I64, {2}}}, {{BOOL, {2}}}, to(BOOL), std::nullopt},
      {"Cast", 19, {{BOOL, {2}}}, {{I64, {2}}}, to(I64), std::nullopt},
      {"Cast", 19, {{I32, {2}}}, {{I32, {2}}}, to(I32), "Cast int32->int32" + tail},
      {"Cast", 19, {{F32, {2}}}, {{F64, {2}}}, to(F64), "Cast fp32->fp64" + tail},
      {"Cast", 19, {{BF16, {2}}}, {{I32, {2}}}, to(I32), "Cast bf16->int32" + tail},
      {"Cast", 19, {{U8, {2}}}, {{F32, {2}}}, to(F32), "Cast uint8->fp32" + tail},
      {"CastLike", 19, {{I32, {2}}, {I32, {}}}, {{I32, {2}}}, {}, std::nullopt},
      {"CastLike", 19, {{F64, {2}}, {F64, {}}}, {{F64, {2}}}, {}, std::nullopt},
      {"CastLike", 19, {{I32, {2}}, {F16, {}}}, {{F16, {2}}}, {}, std::nullopt},
      {"CastLike", 19, {{U64, {2}}, {U64, {}}}, {{U64, {2}}}, {},
       "CastLike other->other is outside the verified Cast conversion set"},
      {"CastLike", 19, {{I8, {2}}, {I32, {}}}, {{I32, {2}}}, {},
       "CastLike int8->int32 is outside the verified Cast conversion set"},
      {"CastLike", 19, {{F32, {2}}, {F16, {}}}, {{F32, {2}}}, {},
       "output dtype fp32 must match target dtype fp16"},
      {"BitCast", 26, {{F32, {2, 3}}}, {{I32, {2, 3}}}, to(I32), std::nullopt},
      {"BitCast", 26, {{F32, {2}}}, {{I64, {2}}}, to(I64),
       "source/target must have equal bit width (got fp32 -> int64)"},
      {"BitCast", 26, {{F32, {2}}}, {{F64, {2}}}, to(F64),
       "source/target must be non-string MLX-supported types (got fp32 -> fp64)"},
      {"BitCast", 26, {{F32, {2}}}, {{I32, {2}}}, {},
       "required 'to' attribute must match output dtype int32"},
      {"BitCast", 26, {{F32, {2}}}, {{I32, {2}}}, to(F32),
       "required 'to' attribute must match output dtype int32"},
      {"BitCast", 26, {{F32, {2, 3}}}, {{I32, {3, 2}}}, to(I32),
       "BitCast must preserve shape (got [2, 3] -> [3, 2])"},
  });
}

// The table above shows that BitCast is claimed; this checks the separate question of how its node
// may be compiled. A compiled function that is reused for other shapes needs each primitive to
// work out its output shape, so a node without that must be compiled for fixed shapes.
TEST(ElementwiseMoreClaims, BitCastIsShapeSpecialisedOnly) {
  auto api = fake_graph::make_api();
  fake_graph::Graph g;
  g.input("x", F32, {2});
  g.tensor("y", I32, {2});
  auto& n = g.add("BitCast", {"x"}, {"y"});
  n.since_version = 26;
  n.attr_int("to", I32);
  ShapeSafety s = compile_shape_safety(NodeView(api.get(), fake_graph::handle(&n))).value();
  EXPECT_EQ(s.kind, ShapeSafety::Kind::ShapeSpecialisedOnly);
  // The reason is a C string, so STREQ is needed to compare the text and not the pointers.
  EXPECT_STREQ(s.reason, "emits MLX View, which lacks Primitive::output_shapes in MLX 0.32.2");
}

TEST(ElementwiseMoreClaims, SoftmaxFamily) {
  const Shape r3 = {2, 3, 4};
  // The actual dtypes are appended as input -> output. The fp32 -> fp16 row is declined although
  // both are allowed, because they differ.
  const std::string same_float = "input/output must be the same float dtype (fp32/fp16/bf16), got ";
  // Before opset 13 the default axis is 1. For [2, 3, 4] that would merge the trailing axes into
  // [2, 12], so Softmax is declined; for [4, 5] axis 1 is already the last, so it is claimed; for
  // [4] it does not exist. LogSoftmax is claimed even for [2, 3, 4] at opset 11. With rank 3 the
  // valid axes run from -3 to 2, so 3 and -4 are the first values outside on either side.
  check_table({
      {"Softmax", 13, {{F32, r3}}, {{F32, r3}}, int_attr("axis", 1), std::nullopt},
      {"Softmax", 11, {{F32, r3}}, {{F32, r3}}, {},
       "opset<13 with a non-last axis=1 coerces to 2D (reduces over ALL trailing axes), which is "
       "unimplemented — re-export at opset>=13 for per-axis softmax"},
      {"Softmax", 11, {{F32, r3}}, {{F32, r3}}, int_attr("axis", -1), std::nullopt},
      {"Softmax", 11, {{F32, {4, 5}}}, {{F32, {4, 5}}}, {}, std::nullopt},
      {"Softmax", 11, {{F32, {4}}}, {{F32, {4}}}, {}, "axis 1 is out of range for rank 1"},
      {"LogSoftmax", 11, {{F32, {4}}}, {{F32, {4}}}, {}, "axis 1 is out of range for rank 1"},
      {"Softmax", 13, {{F32, r3}}, {{F32, r3}}, int_attr("axis", 3),
       "axis 3 is out of range for rank 3"},
      {"LogSoftmax", 13, {{F32, r3}}, {{F32, r3}}, int_attr("axis", -4),
       "axis -4 is out of range for rank 3"},
      {"Softmax", 13, {{F64, r3}}, {{F64, r3}}, {}, same_float + "fp64 -> fp64"},
      {"Softmax", 13, {{F32, {}}}, {{F32, {}}}, {}, "input must have rank >= 1 (got a scalar)"},
      {"LogSoftmax", 11, {{F32, r3}}, {{F32, r3}}, {}, std::nullopt},
      {"Sigmoid", 1, {{F16, {2}}}, {{F16, {2}}}, {}, std::nullopt, "com.microsoft"},
      {"Sigmoid", 13, {{F64, {2}}}, {{F64, {2}}}, {}, same_float + "fp64 -> fp64"},
      {"Sigmoid", 13, {{F32, {2}}}, {{F16, {2}}}, {}, same_float + "fp32 -> fp16"},
  });
}

TEST(ElementwiseMoreClaims, PredicatesAndMod) {
  // One text covers both halves of the rule: the fp64 row breaks the input half, the int32 output
  // row the output half.
  const std::string float_pred = "input must be fp32/fp16/bf16 and output must be bool";
  // The fmod attribute decides which dtypes Mod takes: integers need 0, which is also the default,
  // and fp64 needs 1. The last two rows both set fmod to 2, but the one whose shapes do not
  // broadcast reports the shapes, so that test comes first.
  check_table({
      {"IsInf", 20, {{F32, {6}}}, {{BOOL, {6}}}, int_attr("detect_negative", 0), std::nullopt},
      {"IsInf", 20, {{F32, {6}}}, {{BOOL, {6}}}, int_attr("detect_positive", 2),
       "detect_positive must be 0 or 1, got 2"},
      {"IsInf", 20, {{F32, {6}}}, {{BOOL, {6}}}, int_attr("detect_negative", -1),
       "detect_negative must be 0 or 1, got -1"},
      {"IsInf", 20, {{F64, {6}}}, {{BOOL, {6}}}, {}, float_pred},
      {"IsNaN", 20, {{F32, {6}}}, {{I32, {6}}}, {}, float_pred},
      {"IsNaN", 20, {{BF16, {2, 3}}}, {{BOOL, {3, 2}}}, {},
       "output shape [3, 2] must equal input shape [2, 3]"},
      {"Mod", 13, {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, {}, std::nullopt},
      {"Mod", 13, {{U64, {2}}, {U64, {2}}}, {{U64, {2}}}, {}, std::nullopt},
      {"Mod", 13, {{F64, {2}}, {F64, {2}}}, {{F64, {2}}}, int_attr("fmod", 1), std::nullopt},
      {"Mod", 13, {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, int_attr("fmod", 1),
       "fmod=1 (C fmod) is float-only; integer dtype int32 stays on CPU"},
      {"Mod", 13, {{F64, {2}}, {F64, {2}}}, {{F64, {2}}}, {}, "dtype fp64 not supported for Mod"},
      {"Mod", 13, {{BOOL, {2}}, {BOOL, {2}}}, {{BOOL, {2}}}, {},
       "dtype bool not supported for Mod"},
      {"Mod", 13, {{F32, {2}}, {F32, {2}}}, {{F32, {2}}}, int_attr("fmod", 2),
       "fmod must be 0 (floor quotient) or 1 (truncation quotient), got 2"},
      {"Mod", 13, {{F32, {2, 3}}, {F32, {2}}}, {{F32, {2, 3}}}, int_attr("fmod", 2),
       kBroadcast23v2},
  });
}

}  // namespace
