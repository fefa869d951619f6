#include "engine/parallel.h"

#include <exception>
#include <string>

namespace korvane_ep::parallel {

Status parallel_for(size_t total, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  (void)grain;
  if (total == 0) return success();
  try {
    fn(0, total);
  } catch (const std::exception& e) {
    return fail(std::string("MLX: parallel task failed: ") + e.what());
  } catch (...) {
    return fail("MLX: parallel task failed");
  }
  return success();
}

size_t concurrency() { return 1; }

}  // namespace korvane_ep::parallel
