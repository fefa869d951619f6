// The control-flow facts of the current call read from ONNX Runtime's
// inputs: the taken branches and trip counts of the general path's
// specialisation key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/ort_api.h"
#include "engine/plan.h"
#include "lib/result.h"

namespace korvane_ep::compiled {

// A control-flow condition read on the host.
Result<bool> host_scalar_bool(const TensorRef& t, const OrtApi* api, const OrtKernelContext* kctx);

// Appends one entry per keyed control-flow node met on the taken paths,
// "{tag}{n}={trip},{0|1};" with the parts its row names (the trip count and
// the condition), numbering them with `counter`; walks into the body the
// values pick.
Status control_flow_specialization_key(const std::vector<NodeDesc>& nodes, const OrtApi* api,
                                       const OrtKernelContext* kctx, std::string& key,
                                       int& counter);

}  // namespace korvane_ep::compiled
