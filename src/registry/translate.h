// The one door through which a prepared node reaches its lowering.
#pragma once

#include "lib/result.h"

namespace korvane_ep {

struct NodeDesc;
class TranslationContext;

// Finds the node's registry row (domain, op type and since-version exactly as
// stored) and runs its lowering; records the lowering path after a success.
Status translate(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep
