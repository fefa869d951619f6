// ImageDecoder's claim, one row per rule, and its registry row.
#include <gtest/gtest.h>

#include "claim_table.h"
#include "registry/registry.h"

namespace korvane_ep {
namespace {

using namespace claim_cases;
using claim_table::Case;
using claim_table::x;

auto format(const char* v) {
  return [v](fake_graph::Node& n) { n.attr_string("pixel_format", v); };
}

TEST(ImageDecoderClaim, Table) {
  const char* op = "ImageDecoder";
  claim_table::check_table({
      {op, 20, {x(U8, {-1})}, {{U8, {-1, -1, 3}}}, {}, std::nullopt},
      {op, 20, {x(U8, {-1})}, {{U8, {-1, -1, -1}}}, format("Grayscale"), std::nullopt},
      {op, 20, {x(U8, {-1})}, {{U8, {4, 5, 3}}}, format("BGR"), std::nullopt},
      {op, 20, {x(U8, {-1})}, {{U8, {-1, -1, 1}}}, format("Grayscale"), std::nullopt},
      {op, 20, {x(U8, {-1})}, {{U8, {-1, -1, 3}}, {U8, {1}}}, {},
       "expects 1 input and 1 output, got 1in/2out"},
      {op, 20, {x(U8, {2, 8})}, {{U8, {-1, -1, 3}}}, {},
       "input must be a rank-1 uint8 tensor, got uint8 shape [2, 8]"},
      {op, 20, {x(I8, {8})}, {{U8, {-1, -1, 3}}}, {},
       "input must be a rank-1 uint8 tensor, got int8 shape [8]"},
      {op, 20, {x(U8, {8})}, {{F32, {-1, -1, 3}}}, {},
       "output must be a rank-3 uint8 HWC tensor, got fp32 shape [-1, -1, 3]"},
      {op, 20, {x(U8, {8})}, {{U8, {-1, 3}}}, {},
       "output must be a rank-3 uint8 HWC tensor, got uint8 shape [-1, 3]"},
      {op, 20, {x(U8, {8})}, {{U8, {-1, -1, 3}}},
       claim_table::int_attr("pixel_format", 1), "pixel_format must be a string"},
      {op, 20, {x(U8, {8})}, {{U8, {-1, -1, 3}}}, format("rgb"),
       "pixel_format must be RGB, BGR, or Grayscale (got \"rgb\")"},
      {op, 20, {x(U8, {8})}, {{U8, {-1, -1, 4}}}, {},
       "output channel dimension must be 3 for RGB, got 4"},
      {op, 20, {x(U8, {8})}, {{U8, {-1, -1, 3}}}, format("Grayscale"),
       "output channel dimension must be 1 for Grayscale, got 3"},
  });
}

TEST(ImageDecoderClaim, RowFollowsTheElementwiseRows) {
  const auto& rows = registry().rows();
  auto at = std::find_if(rows.begin(), rows.end(),
                         [](const RegisteredOp& r) { return std::string(r.op_type) == "ImageDecoder"; });
  ASSERT_NE(at, rows.end());
  EXPECT_STREQ(at->domain, "");
  EXPECT_EQ(at->since_min, 20);
  EXPECT_EQ(at->since_max, -1);
  EXPECT_TRUE(at->shape_safety.fixed.is_safe());
  ASSERT_NE(at + 1, rows.end());
  EXPECT_STREQ((at - 1)->op_type, "BitShift");
  EXPECT_STREQ((at + 1)->op_type, "Div");
  EXPECT_EQ(registry().find("", "ImageDecoder", 19), nullptr);
}

}  // namespace
}  // namespace korvane_ep
