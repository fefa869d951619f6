// What an operator's row tells the compiled paths about its nodes beyond
// their compile shape safety. Every text is a program constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace korvane_ep {

// A set of input slots below 32.
struct InputSlots {
  uint32_t mask = 0;

  static constexpr InputSlots of(std::initializer_list<size_t> slots) {
    InputSlots s;
    for (size_t i : slots) s.mask |= uint32_t{1} << i;
    return s;
  }
  constexpr bool has(size_t i) const { return i < 32 && ((mask >> i) & 1u) != 0; }
  constexpr bool empty() const { return mask == 0; }
};

// The host-read scalars that choose which body of a control-flow node runs;
// a trace specialised to the taken paths is keyed by them.
struct ControlFlowKey {
  char tag = 0;  // letter of the node's key entry; 0 adds no entry
  int32_t trip_count = -1;  // input slot of an int64 trip count, or -1
  int32_t condition = -1;  // input slot of a bool condition, or -1
  // Body run when the condition holds and the trip count is positive.
  const char* taken = nullptr;
  // Body run otherwise; null: none.
  const char* not_taken = nullptr;
};

struct CompileFacts {
  // Inputs whose values set extents or axes of what the lowering emits: a
  // value computed at run time there would be baked into a trace.
  InputSlots parameter_inputs;
  // The lowering computes its result on the host or sizes it by the data,
  // which no general compiled function can replay.
  bool host_computed = false;
  // Set for control-flow operators.
  const ControlFlowKey* control_flow = nullptr;
  // The outputs are random draws: never derivable on the host.
  bool draws_random = false;
  // The outputs depend on the inputs' shapes alone: host-derivable whatever
  // the inputs hold.
  bool reads_only_shapes = false;

  static constexpr CompileFacts parameters(std::initializer_list<size_t> slots) {
    return {InputSlots::of(slots), false, nullptr};
  }
  static constexpr CompileFacts computed_on_host() { return {{}, true, nullptr}; }
  static constexpr CompileFacts keyed_by(const ControlFlowKey* key) { return {{}, false, key}; }
  static constexpr CompileFacts random_draws() { return {{}, false, nullptr, true, false}; }
  static constexpr CompileFacts shape_reads() { return {{}, false, nullptr, false, true}; }
};

}  // namespace korvane_ep
