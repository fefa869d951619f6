// Translating the whole plan inside a compiled trace.
#include <fmt/format.h>

#include "engine/context.h"
#include "engine/index_safety.h"
#include "registry/translate.h"

namespace korvane_ep {

Result<std::vector<mx::array>> TranslationContext::run_trace(const std::vector<OutRef>& outputs,
                                                             bool contiguous_outputs) {
  {
    // The node list is put back however the translation ends.
    struct Lease {
      Plan& plan;
      std::vector<NodeDesc> nodes;
      ~Lease() { plan.nodes = std::move(nodes); }
    } lease{plan_, std::move(plan_.nodes)};
    for (const auto& node : lease.nodes) KORVANE_TRY(translate(*this, node));
  }
  // A compiled function has no place for in-place input updates: they would
  // be lost on every replay.
  if (!write_backs_.empty()) return fail("MLX: in-place input update inside a compiled trace");
  std::vector<mx::array> out;
  out.reserve(outputs.size());
  for (const auto& o : outputs) {
    const mx::array* bound = lookup(o.name);
    if (bound == nullptr) return fail(fmt::format("MLX: compiled trace missing output {}", o.name));
    KORVANE_ASSIGN(auto cast, astype(*bound, mlx_dtype_from_onnx(o.elem_type)));
    if (contiguous_outputs) {
      KORVANE_ASSIGN(cast, contiguous(cast));
    }
    out.push_back(std::move(cast));
  }
  // Index range records follow the outputs; the replay verifies them.
  index_safety::append_records(*this, out);
  return out;
}

}  // namespace korvane_ep
