// The platform services the tracer uses, as a table of functions so that the
// GPU counters, the utilisation sampler and the Metal capture can run against
// fakes. `Platform::system()` is this machine's table.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "logging/logger.h"

namespace korvane_ep::trace {

struct MetalDeviceFns {
  // The system default device; null when there is none.
  std::function<void*()> create_system_default_device;
  // "currentAllocatedSize" and "recommendedMaxWorkingSetSize", in bytes.
  std::function<uint64_t(void*)> current_allocated_size;
  std::function<uint64_t(void*)> recommended_max_working_set_size;
};

// dlopen (bind now) and dlsym; null when the library or symbol is missing.
struct LibraryLoader {
  std::function<void*(const char* path)> open;
  std::function<void*(void* library, const char* name)> symbol;
};

struct MetalCaptureFns {
  // Metal can be used (mlx_metal_is_available answered 0 and true).
  std::function<bool()> is_available;
  // 0 when the capture started.
  std::function<int(const char* path)> start_capture;
  std::function<void()> stop_capture;
};

struct Platform {
  MetalDeviceFns metal;
  LibraryLoader libraries;
  MetalCaptureFns capture;
  // Environment lookup for variables read after start-up; null means unset.
  std::function<const char*(const char*)> getenv;
  // Where the tracer's log records go.
  std::function<bool(logging::Level)> log_enabled;
  std::function<void(logging::Level, std::string_view)> log;

  static Platform system();
};

}  // namespace korvane_ep::trace
