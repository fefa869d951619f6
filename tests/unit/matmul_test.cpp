// Claims of MatMul and Gemm: forms claimed and exact decline texts.
#include <gtest/gtest.h>

#include <optional>

#include "claim_table.h"

namespace {

using namespace claim_cases;
using claim_table::absent;
using claim_table::check_table;
using claim_table::int_attr;
using claim_table::x;

// Each row gives the operator, opset, inputs, outputs, attributes and then the expected answer:
// `std::nullopt` means the node is claimed, a string is the exact decline text. Most declined rows
// break one rule, so the text can be tied to its cause. The two rows about C share one message:
// {1, 2, 4} has the right dtype but rank 3, while the fp16 {4} has a fine rank but the wrong
// dtype.
TEST(MatMulClaims, Table) {
  check_table({
      {"MatMul", 17, {{F32, {2, 3}}, {F32, {3, 4}}}, {{F32, {2, 4}}}, {}, std::nullopt},
      {"MatMul", 17, {{F64, {5, 2, 3}}, {F64, {1, 3, 4}}}, {{F64, {5, 2, 4}}}, {}, std::nullopt},
      {"MatMul", 17, {{F32, {3}}, {F32, {3, 4}}}, {{F32, {4}}}, {},
       "both inputs must have rank >= 2 (got ranks 1 and 2)"},
      {"MatMul", 17, {{F32, {2, 3}}, {F16, {3, 4}}}, {{F32, {2, 4}}}, {},
       "inputs/output must share one float dtype (fp32/fp16/bf16/fp64), got fp32, fp16 -> fp32"},
      {"MatMul", 17, {{I32, {2, 3}}, {I32, {3, 4}}}, {{I32, {2, 4}}}, {},
       "inputs/output must share one float dtype (fp32/fp16/bf16/fp64), got int32, int32 -> int32"},
      {"MatMul", 17, {{F32, {2, 3}}}, {{F32, {2, 4}}}, {},
       "expects 2 inputs and 1+ outputs, got 1in/1out"},
      {"Gemm", 17, {{F32, {2, 3}}, {F32, {3, 4}}}, {{F32, {2, 4}}}, int_attr("transA", -1),
       std::nullopt},
      {"Gemm", 17, {{BF16, {2, 3}}, {BF16, {3, 4}}, {BF16, {}}}, {{BF16, {2, 4}}}, {},
       std::nullopt},
      {"Gemm", 17, {{F32, {2, 3}}, {F32, {3, 4}}, {F32, {1, 2, 4}}}, {{F32, {2, 4}}}, {},
       "C must match dtype fp32 and have rank <= 2 (got dtype fp32, rank 3)"},
      {"Gemm", 17, {{F32, {2, 3}}, {F32, {3, 4}}, {F16, {4}}}, {{F32, {2, 4}}}, {},
       "C must match dtype fp32 and have rank <= 2 (got dtype fp16, rank 1)"},
      {"Gemm", 17, {{F32, {1, 2, 3}}, {F32, {3, 4}}}, {{F32, {2, 4}}}, {},
       "A and B must both have rank 2 (got ranks 3 and 2)"},
      {"Gemm", 17, {{F32, {2, 3}}, {F32, {3, 4}}, {F32, {4}}, {F32, {4}}}, {{F32, {2, 4}}}, {},
       "expects 2 or 3 inputs and 1+ outputs, got 4in/1out"},
      {"Gemm", 17, {{F32, {2, 3}}, {F64, {3, 4}}}, {{F32, {2, 4}}}, {},
       "A/B/output must share one float dtype (fp32/fp16/bf16/fp64), got fp32, fp64 -> fp32"},
  });
}

// An omitted optional input can still occupy its slot. Here the node lists three inputs with the
// third absent, and it must be claimed just like the two-input form, so the dtype and rank rule
// for C may not be applied to an empty slot.
TEST(MatMulClaims, GemmWithAnAbsentC) {
  check_table({{"Gemm", 17, {x(F32, {2, 3}), x(F32, {3, 4}), absent()}, {{F32, {2, 4}}}, {},
                std::nullopt}});
}

}  // namespace
