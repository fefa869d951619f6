// Small helpers the miscellaneous operators share.
#pragma once

#include <cstdint>
#include <string>

#include "engine/context.h"
#include "engine/plan.h"
#include "lib/result.h"
#include "registry/node_view.h"

namespace korvane_ep::misc {

// The first element of an INT32 or INT64 graph input or initializer, read on
// the host: "MLX misc: expected a scalar int" for an empty tensor, "MLX misc:
// scalar int input has an unsupported dtype" for other types, the host-view
// failure for any other kind of input.
Result<int64_t> read_const_i64(TranslationContext& ctx, const TensorRef& t);

// A known rank with every dimension known.
bool all_static(const TensorInfo& t);

// The node's "reduction" attribute, "mean" when absent.
std::string str_attr(const NodeDesc& node);


}  // namespace korvane_ep::misc
