// Placeholder claiming: every node stays with ONNX Runtime until the
// claiming and compile paths exist.
#include "ep/ep.h"
#include "ep/guard.h"

namespace korvane_ep::ep {

}  // namespace korvane_ep::ep
