// The memory budget of one run and the sizing of the arrays an evaluation is
// about to materialise.
//
// MLX's CPU allocator hands a kernel a null buffer when an allocation fails,
// and the kernel writes through it. So no array is evaluated unless its size
// is known and the run's arrays fit the budget: the translation context sizes
// every array a node creates right after the node's lowering and before every
// evaluation (`TranslationContext::admit`), and the compiled paths size the
// graph of their results before they evaluate it (`peak_bytes`). No single
// array may exceed the budget, nor may the estimated live peak of an
// evaluation.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/mlx.h"
#include "lib/result.h"

namespace korvane_ep {

// The environment switch that sets the budget in bytes.
inline constexpr const char* kMemoryBudgetSwitch = "KORVANE_EP_MEMORY_BUDGET";

// What the process may still take, in bytes: the machine's physical memory,
// the cgroup's memory limit and the room left under the address-space and
// data-segment limits (UINT64_MAX: no such limit).
struct MemoryRoom {
  uint64_t physical, cgroup, address_space, data_segment;
  uint64_t least() const;
  static MemoryRoom now();
};

// Bytes the arrays of one run may take: KORVANE_EP_MEMORY_BUDGET when it holds
// a positive decimal number, capped at what the process can map now (logged
// once); else the default below.
uint64_t memory_budget();

// Half the least of the room's figures.
uint64_t default_memory_budget(const MemoryRoom& room);

// The budget the switch asked for, at most the least of the room's figures:
// beyond them MLX's allocations fail, and its CPU kernels write through the
// null buffers they get.
uint64_t capped_memory_budget(uint64_t asked, const MemoryRoom& room);

// Bytes of an array of these dims and element width; saturates at UINT64_MAX.
uint64_t array_bytes(const std::vector<int64_t>& dims, uint64_t item_size);

// "{n} bytes", with MiB or GiB from 1 MiB on, for failure texts.
std::string byte_text(uint64_t bytes);

// Sizes the arrays an evaluation would materialise and estimates the peak of
// the bytes it holds at once: MLX frees an intermediate once its last consumer
// is computed, so the peak is far below the sum of a long chain's arrays.
class PendingSizer {
 public:
  // Walks the arrays reachable from roots that are not materialised yet and
  // were not walked before, inputs before their consumers (close to MLX's
  // order of evaluation), each tagged with `tag`. Returns their bytes; views
  // of another array's buffer count 0.
  uint64_t add(const std::vector<mx::array>& roots, const void* tag = nullptr);
  // Bytes of the largest array walked since the last forget().
  uint64_t largest() const { return largest_; }

  struct Peak {
    uint64_t bytes = 0;
    // Tag of the array at whose production the live bytes first exceeded the
    // budget given to peak(); null when they never did.
    const void* crossing = nullptr;
  };
  // The live peak of evaluating the walked arrays in walk order: an array
  // holds its bytes from its production until its last consumer in the walk
  // is produced (a view holds its source until the view's own last
  // consumer); roots and arrays outside the walk hold theirs throughout.
  // Donated buffers are not credited, so the estimate errs high.
  Peak peak(const std::vector<mx::array>& roots, uint64_t budget = UINT64_MAX) const;

  // After an evaluation: the arrays it freed may lend their identities to
  // new ones, which must be counted; materialised ones count 0 anyway.
  void forget();

 private:
  struct Entry {
    mx::array array;
    uint64_t bytes;  // with its siblings'; 0 for a view
    bool view;
    uint32_t consumers = 0;  // uses as an input by later entries
    const void* tag;
  };
  std::unordered_map<std::uintptr_t, uint32_t> index_;  // id (siblings too) -> entry
  std::vector<Entry> order_;
  uint64_t largest_ = 0;
};

// The live peak of evaluating roots (a fresh sizer).
uint64_t peak_bytes(const std::vector<mx::array>& roots);

// Output dims computed from a tensor or attribute: each one in [0, INT32_MAX]
// (MLX's dims) and the array within the budget; fails naming what and dims.
Result<std::vector<int32_t>> admit_extents(const std::vector<int64_t>& dims, uint64_t item_size,
                                           const std::string& what);

// Fails with "MLX: {what} of dims [..] needs more memory than the budget
// allows (..)" when an array of these dims and element width exceeds it.
Status require_within_budget(const std::vector<int64_t>& dims, uint64_t item_size,
                             const std::string& what);

// Fails with "MLX: {what} has no buffer: MLX could not allocate its .."
// when an evaluated array with elements has no data (MLX's CPU allocator
// answers a failed allocation with a null buffer).
Status require_buffer(const mx::array& a, const std::string& what);

// A floating extent (a size times a scale, a length from a float) as an
// integer: fails unless it is finite and within [0, INT32_MAX].
Result<int64_t> finite_extent(double v, const std::string& what);

}  // namespace korvane_ep
