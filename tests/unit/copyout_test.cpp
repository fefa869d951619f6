/*
 * Checks when and how the bytes of an MLX array reach ONNX Runtime's buffers. The CopyOut tests
 * describe one output through setup, call copy_out_raw_delta on a fake kernel context and then
 * inspect the fake's tensors, where bytes still at 0xEE were not written. The WriteBack test goes
 * through TranslationContext instead, where write_back_input binds the new value and execute later
 * moves the bytes. setup replaces the past buffer, so it has to run before a pointer into that
 * buffer is taken.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "engine/context.h"
#include "fake_ort.h"

namespace korvane_ep {
namespace {

using fake_ort::Tensor;

// The eval is needed because the tests read the array's bytes directly, and a lazy MLX array has
// none yet. Above 2048 float16 cannot hold every integer, so neighbouring elements may repeat, but
// rows of 64 still differ. No value is negative, so no written element can look like the 0xEEEE
// prefill.
mx::array iota_f16(const mx::Shape& shape) {
  int n = 1;
  for (int d : shape) n *= d;
  mx::array a = mx::astype(mx::reshape(mx::arange(n), shape), mx::float16);
  mx::eval(a);
  return a;
}

struct CopyOut : ::testing::Test {
  std::unique_ptr<OrtApi> api = fake_ort::make_kernel_api();
  fake_ort::KernelContext kc;

  // Output 0 is float16; when `alias`, its buffer is input 0 (the past cache),
  // prefilled with 0xEE bytes.
  void setup(std::vector<int64_t> dims, bool alias) {
    Tensor past;
    past.dims = dims;
    past.elem_type = 10;
    size_t n = 1;
    for (auto d : dims) n *= d;
    past.bytes.assign(n * 2, 0xEE);
    kc.inputs = {past};
    kc.output_types = {10};
    kc.output_widths = {2};
    kc.output_alias = {alias ? std::optional<size_t>(0) : std::nullopt};
    // Drops the output of the previous case, so kc.outputs shows whether the next call asked for
    // one.
    kc.outputs.clear();
  }
  // With an alias the writes land in input 0, so the result is read from there.
  Tensor& written() { return kc.output_alias[0] ? *kc.inputs[0] : *kc.outputs[0]; }
};

// Which rows of a [1, 8, 17, 64] float16 present output get written, by
// DeltaWrite and by whether ONNX Runtime handed the past buffer back.
TEST_F(CopyOut, DeltaCopyTable) {
  struct Case {
    const char* what;
    bool alias;
    std::optional<DeltaWrite> delta;  // past filled in when alias
    int64_t first_row, rows;          // rows written along axis 2, every head
  };
  // A negative start moves to 0 without shortening the count, so start -5 with count 2 writes rows
  // 0 and 1. Start 15 with count 9 is cut to 17 - 15 = 2 rows.
  std::vector<Case> cases = {
      {"no delta: full copy", false, std::nullopt, 0, 17},
      {"different buffer: full copy", false, DeltaWrite{2, 16, 1, nullptr}, 0, 17},
      {"one new row per head", true, DeltaWrite{2, 16, 1, nullptr}, 16, 1},
      {"count 0 is no delta: full copy", true, DeltaWrite{2, 16, 0, nullptr}, 0, 17},
      {"start at the extent copies nothing", true, DeltaWrite{2, 17, 1, nullptr}, 0, 0},
      {"negative start is taken as 0", true, DeltaWrite{2, -5, 2, nullptr}, 0, 2},
      {"count beyond the extent is clipped", true, DeltaWrite{2, 15, 9, nullptr}, 15, 2},
      {"axis beyond rank: full copy", true, DeltaWrite{4, 0, 1, nullptr}, 0, 17},
  };
  const size_t row = 64 * 2;
  for (auto& c : cases) {
    setup({1, 8, 17, 64}, c.alias);
    mx::array a = iota_f16({1, 8, 17, 64});
    std::optional<DeltaWrite> d = c.delta;
    // setup gives the past tensor new bytes for each case, so the pointer can only be filled in
    // here. Without an alias it stays null and cannot match the output buffer.
    if (d && c.alias) d->past = kc.inputs[0]->bytes.data();
    Status st = copy_out_raw_delta(api.get(), kc.handle(), OutRef{"present", 0, 10, true}, a,
                                   d ? &*d : nullptr);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error();
    std::vector<uint8_t> expected(8 * 17 * row, 0xEE);
    const uint8_t* src = a.data<uint8_t>();
    for (size_t h = 0; h < 8; ++h) {
      // Head 3 with first_row 16 starts at byte (3 * 17 + 16) * 128 = 8576. In the case that
      // copies nothing, head 7 gives 17408, the very end of the buffer, with a length of zero.
      size_t off = (h * 17 + c.first_row) * row;
      std::memcpy(expected.data() + off, src + off, c.rows * row);
    }
    EXPECT_TRUE(written().bytes == expected) << c.what;
  }
}

TEST_F(CopyOut, DeltaRowsLandAtTheirOffsets) {
  setup({1, 8, 17, 64}, true);
  mx::array a = iota_f16({1, 8, 17, 64});
  DeltaWrite d{2, 16, 1, kc.inputs[0]->bytes.data()};
  ASSERT_TRUE(copy_out_raw_delta(api.get(), kc.handle(), OutRef{"p", 0, 10, true}, a, &d).ok());
  const uint8_t* src = a.data<uint8_t>();
  const auto& dst = kc.inputs[0]->bytes;
  for (size_t h = 0; h < 8; ++h) {
    size_t off = (h * 17 + 16) * 128;
    EXPECT_EQ(0, std::memcmp(dst.data() + off, src + off, 128)) << "head " << h;
    // For head 0, off is 16 * 128 = 2048, so off - 1 is the last byte of row 15.
    EXPECT_EQ(dst[off - 1], 0xEE) << "row before the new one untouched, head " << h;
  }
}

TEST_F(CopyOut, RefusesAnArrayThatDoesNotFitTheBuffer) {
  setup({2, 2}, false);
  kc.output_types = {10};  // ONNX Runtime allocated float16
  kc.output_widths = {2};
  mx::array f32 = mx::zeros({2, 2}, mx::float32);
  mx::eval(f32);
  // The OutRef says type 1 while the buffer is of type 10, and the error names 10: the check goes
  // by the buffer that was handed out.
  Status st = copy_out_raw_delta(api.get(), kc.handle(), OutRef{"y", 0, 1, true}, f32, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "MLX: output 0 holds float32 but its buffer is of element type 10");
  for (uint8_t b : kc.outputs[0]->bytes) ASSERT_EQ(b, 0xEE);

  // Same width is not the same type: float32 bits never land in an INT32 or
  // UINT32 buffer.
  for (int32_t type : {6, 12}) {
    kc.outputs.clear();
    kc.output_types = {type};
    kc.output_widths = {4};
    Status same_width =
        copy_out_raw_delta(api.get(), kc.handle(), OutRef{"y", 0, type, true}, f32, nullptr);
    ASSERT_FALSE(same_width.ok()) << type;
    EXPECT_EQ(same_width.error(),
              fmt::format("MLX: output 0 holds float32 but its buffer is of element type {}", type));
  }

  kc.output_types = {8};  // STRING: no byte width
  kc.output_widths = {8};
  EXPECT_FALSE(copy_out_raw_delta(api.get(), kc.handle(), OutRef{"y", 0, 8, true}, f32, nullptr).ok());

  auto missing = copy_out_raw_delta(api.get(), kc.handle(), OutRef{"y", 3, 1, true}, f32, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "MLX: KernelContext_GetOutput(3) failed");
}

// MLX's CPU allocator answers a failed allocation with a null buffer: the copy
// fails, ONNX Runtime's buffer untouched, even into the past buffer.
TEST_F(CopyOut, RefusesAnArrayWithoutABuffer) {
  for (bool alias : {false, true}) {
    setup({1, 8, 17, 64}, alias);
    mx::array a(mx::allocator::Data(mx::allocator::Buffer(nullptr), [](mx::allocator::Buffer) {}),
                {1, 8, 17, 64}, mx::float16);
    DeltaWrite d{2, 16, 1, kc.inputs[0]->bytes.data()};
    Status st = copy_out_raw_delta(api.get(), kc.handle(), OutRef{"present", 0, 10, true}, a,
                                   alias ? &d : nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              "MLX: output present has no buffer: MLX could not allocate its 17408 bytes");
    if (alias) EXPECT_EQ(kc.inputs[0]->bytes, std::vector<uint8_t>(8 * 17 * 128, 0xEE));
    // The missing array buffer has to be noticed before the output is requested, so no output may
    // exist here.
    if (!alias) EXPECT_TRUE(kc.outputs.empty() || !kc.outputs[0]) << "output requested";
  }
}

TEST(WriteBack, ChecksTypeAndCountAndKind) {
  auto api = fake_ort::make_kernel_api();
  fake_ort::KernelContext kc;
  kc.inputs = {Tensor::of<float>({3}, 1, {0, 0, 0})};
  Plan plan({});
  TranslationContext ctx(plan, api.get(), kc.handle(), mx::default_stream(mx::Device::cpu));
  TensorRef in;
  in.name = "state";
  in.kind = TensorKind::GraphInput;
  in.ort_index = 0;

  auto wrong_type = ctx.write_back_input(in, mx::array({1, 2, 3}, mx::int64));
  ASSERT_FALSE(wrong_type.ok());
  auto wrong_count = ctx.write_back_input(in, mx::array({1.0f, 2.0f, 3.0f, 4.0f}));
  ASSERT_FALSE(wrong_count.ok());
  EXPECT_NE(wrong_count.error().find("does not match"), std::string::npos);

  // Only the kind differs from the input that is accepted below, so the refusal comes from the
  // kind alone.
  TensorRef init = in;
  init.kind = TensorKind::Initializer;
  auto immutable = ctx.write_back_input(init, mx::array({1.0f}));
  ASSERT_FALSE(immutable.ok());
  EXPECT_EQ(immutable.error(), "MLX: cannot write back an immutable input");

  TensorRef inter = in;
  inter.name = "h";
  inter.kind = TensorKind::Intermediate;
  // An intermediate has no ONNX Runtime buffer to match, so a single value is accepted and just
  // bound to its name. The zeros checked below also show that this 9 never went to input 0.
  ASSERT_TRUE(ctx.write_back_input(inter, mx::array({9.0f})).ok());
  ASSERT_NE(ctx.lookup("h"), nullptr);

  auto good = ctx.write_back_input(in, mx::array({1.0f, 2.0f, 3.0f}));
  ASSERT_TRUE(good.ok()) << good.error();
  // Later lookups of the name must yield the new array at once, although the buffer still holds
  // the old values.
  EXPECT_EQ(ctx.lookup("state")->id(), good->id());
  // The bytes reach ONNX Runtime's buffer only after the run's evaluation.
  std::vector<float> now(3);
  std::memcpy(now.data(), kc.inputs[0]->bytes.data(), 12);
  EXPECT_EQ(now, (std::vector<float>{0, 0, 0}));
  ASSERT_TRUE(ctx.execute().ok());
  std::memcpy(now.data(), kc.inputs[0]->bytes.data(), 12);
  EXPECT_EQ(now, (std::vector<float>{1, 2, 3}));
}

}  // namespace
}  // namespace korvane_ep
