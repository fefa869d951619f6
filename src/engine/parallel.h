// Parallel work of the provider's own CPU kernels. The provider starts no
// threads: work is spread over ONNX Runtime's intra-op pool, through the
// kernel context of the Compute call in progress.
#pragma once

#include <cstddef>
#include <functional>

#include "lib/result.h"

namespace korvane_ep::parallel {

// Runs fn(begin, end) over [0, total) in chunks of at least `grain` items
// (grain 0 counts as 1), on the intra-op pool of the Compute call in progress;
// serially, as one chunk, when no Compute is in progress, the pool has one
// thread, the caller is itself a task of a parallel_for, or total <= grain.
// Every chunk runs even when one fails; an exception escaping fn is caught
// inside its task and the first one's text is returned as the failure.
Status parallel_for(size_t total, size_t grain, const std::function<void(size_t, size_t)>& fn);

// The number of threads parallel_for would use now (1 when it runs serially).
size_t concurrency();

}  // namespace korvane_ep::parallel
