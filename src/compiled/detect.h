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

// Appends "I{n}={0|1};" per If and "L{n}={trip},{0|1};" per Loop met on the
// taken paths (into the taken If branch, a Loop body that runs, every Scan
// body), numbering them with `counter`.
Status control_flow_specialization_key(const std::vector<NodeDesc>& nodes, const OrtApi* api,
                                       const OrtKernelContext* kctx, std::string& key,
                                       int& counter);

}  // namespace korvane_ep::compiled
