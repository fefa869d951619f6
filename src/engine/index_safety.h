// Index safety for every value that comes from a tensor and ends up as an
// index, offset or divisor of an MLX operation.
//
// MLX's CPU gathers, scatters and dynamic slice updates check no bounds and
// integer division by zero traps, so nothing read from a model reaches them
// unchecked. Chosen behaviour, shared by every operator:
// - reads (gathers): negatives wrap once, as ONNX defines them, then every
//   index is clamped into [0, extent - 1]; an axis of extent 0 has nothing to
//   read, which the caller reports (`require_readable_extent`);
// - writes (scatters): an index outside [-extent, extent) is dropped; the
//   write is redirected to a spare slot at position `extent` that the caller
//   adds to the axis and removes afterwards (`pad_spare_slot`, `drop_spare_slot`);
// - host-read positions and offsets are checked with `normalize_index` or
//   `clamp_index` before they size or place anything;
// - an index outside the operator's valid range fails the run, as ONNX
//   Runtime's CPU provider does: `require_in_range` and its forms add a small
//   record of the first offender to the context, evaluated with the outputs;
//   `verify_records` turns a record that found one into the failure
//   "MLX: {input} element out of bounds, idx={v} must be within the
//   inclusive range [{lo}, {hi}] — node ...". The clamping and spare slots
//   above still keep the computation inside its buffers;
// - integer divisors are made non-zero with `nonzero_divisor`; a signed
//   division or remainder of the type's lowest value by -1 traps as well, which
//   the caller handles (a remainder by -1 is 0, a quotient by -1 the negation);
// - sizes read from a tensor become MLX dimensions through `shape_dim`, and an
//   output sized by them is checked with `require_allocatable` before any
//   operation is emitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/mlx.h"
#include "lib/result.h"

namespace korvane_ep {

class TranslationContext;
struct Plan;

namespace index_safety {

// Fails with "MLX: {what} gathers from an axis of extent 0" when extent < 1.
Status require_readable_extent(int64_t extent, const char* what);

// Gather indices: wrapped once, clamped into [0, extent - 1], as int32 when
// extent fits (else int64). idx must be an integer array; extent >= 1 unless
// idx is empty (nothing is read then).
Result<mx::array> clamp_for_read(TranslationContext& ctx, const mx::array& idx, int64_t extent);

// Scatter indices: wrapped once; every index still outside [0, extent)
// becomes extent, the spare slot. Same element-type rule as clamp_for_read.
Result<mx::array> redirect_for_write(TranslationContext& ctx, const mx::array& idx, int64_t extent);

// data with one spare zero slot appended along axis (for redirect_for_write).
Result<mx::array> pad_spare_slot(TranslationContext& ctx, const mx::array& data, int32_t axis);
// data without the last slot along axis.
Result<mx::array> drop_spare_slot(TranslationContext& ctx, const mx::array& data, int32_t axis);

// Start offsets of a window of len elements along an axis of extent (a
// dynamic slice update): clamped into [0, extent - len], as int32, so the
// window never leaves the axis. Requires 0 <= len <= extent <= INT32_MAX.
Result<mx::array> clamp_window_start(TranslationContext& ctx, const mx::array& start,
                                     int64_t extent, int64_t len);

// Index tuples [n, K] whose component j addresses dim j of `dims` (K entries),
// as flat row ids [n] into the row-major [product of dims, ...] view; int32.
// Reads: each component wrapped once and clamped into [0, dims[j] - 1]; fails
// as require_readable_extent when some dim is 0 and n > 0.
Result<mx::array> tuple_rows_for_read(TranslationContext& ctx, const mx::array& tuples,
                                      const std::vector<int32_t>& dims);
// Writes: a tuple with any component outside [-dims[j], dims[j]) goes to the
// spare row, the product of dims (see pad_spare_slot).
Result<mx::array> tuple_rows_for_write(TranslationContext& ctx, const mx::array& tuples,
                                       const std::vector<int32_t>& dims);

// Lengths read from a tensor (sequence lengths) clamped into [0, extent];
// int32 when extent fits.
Result<mx::array> clamp_lengths(TranslationContext& ctx, const mx::array& lens, int64_t extent);

// True where idx lies in [-extent, extent) (valid ONNX indices).
Result<mx::array> in_range_mask(TranslationContext& ctx, const mx::array& idx, int64_t extent);

// Every value of idx (any integer type, compared in int64 before any
// narrowing) must lie in [lo, hi]; `input` names the node's input.
Status require_in_range(TranslationContext& ctx, const mx::array& idx, int64_t lo, int64_t hi,
                        const char* input);
// An ONNX index into an axis of extent: [-extent, extent - 1].
Status require_index(TranslationContext& ctx, const mx::array& idx, int64_t extent,
                     const char* input);
// Index tuples [n, K]: component j in [-dims[j], dims[j] - 1].
Status require_tuples(TranslationContext& ctx, const mx::array& tuples,
                      const std::vector<int32_t>& dims, const char* input);

// After evaluation: fails with the text of the first record (of the context's
// records, or the trailing results of a compiled function) that found an
// offender.
Status verify_records(const Plan& plan, const std::vector<mx::array>& records);
// Compiled trace: the context's records follow the traced outputs.
void append_records(const TranslationContext& ctx, std::vector<mx::array>& results);
// Compiled replay: the results beyond the first `outputs` are records; they
// are verified and removed.
Status verify_trailing(const Plan& plan, std::vector<mx::array>& results, size_t outputs);

// Integer divisor with every 0 replaced by 1; floating arrays are returned as
// they are.
Result<mx::array> nonzero_divisor(TranslationContext& ctx, const mx::array& d);

// Host side: i wrapped once into [0, extent), or none when it stays outside.
std::optional<int64_t> normalize_index(int64_t i, int64_t extent);
// Host side: v clamped into [lo, hi] (lo <= hi).
int64_t clamp_index(int64_t v, int64_t lo, int64_t hi);

// A size read from a tensor as an MLX dimension: fails with "MLX: dimension {}
// does not fit MLX's i32 shape range" outside [0, 2147483647].
Result<int32_t> shape_dim(int64_t d);

// Fails with "MLX: {what} of dims [..] needs more memory than the budget
// allows (..)" when an array of these dims and element width would exceed the
// memory budget (engine/memory_budget.h), so that a size read from a tensor
// never sets off an allocation the host cannot hold.
Status require_allocatable(const std::vector<int32_t>& dims, size_t item_size, const char* what);

}  // namespace index_safety
}  // namespace korvane_ep
