// A key/value cache with new rows written in: the present a cache step
// returns, copied over the intra-op pool in row runs.
#pragma once

#include <cstdint>

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// Whether kv_write() serves these operands on this stream: float32 past
// [B, H, P, D] and fresh [B, H, S, D], and 0 <= start <= P, start + S <= len.
bool kv_write_serves(const mx::array& past, const mx::array& fresh, int32_t start, int32_t len,
                     const mx::Stream& s);

// [B, H, len, D]: rows [0, start) of past, then fresh's S rows, then (when
// keep_tail) past's rows up to P, zeros up to len. Operands of any strides.
// Throws std::invalid_argument on operands it does not serve.
mx::array kv_write(const mx::array& past, const mx::array& fresh, int32_t start, int32_t len,
                   bool keep_tail, const mx::Stream& s);

}  // namespace korvane_ep::kernels
