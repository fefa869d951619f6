/*
 * Builds the table of platform functions for the running machine. The Metal device queries are
 * fixed answers, while library loading, capture, environment lookup and logging forward to the
 * system, MLX and the provider's own helpers.
 */
#include "trace/platform.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "bindings/mlx.h"
#include "lib/switches.h"
#include "mlx/backend/metal/metal.h"

namespace korvane_ep::trace {

Platform Platform::system() {
  Platform p;
  // No Metal on this platform: no device to query.
  p.metal.create_system_default_device = [] { return static_cast<void*>(nullptr); };
  p.metal.current_allocated_size = [](void*) { return uint64_t{0}; };
  p.metal.recommended_max_working_set_size = [](void*) { return uint64_t{0}; };
  p.libraries.open = [](const char* path) { return dlopen(path, RTLD_NOW); };
  p.libraries.symbol = [](void* lib, const char* name) { return dlsym(lib, name); };
  // The capture entries turn MLX exceptions into plain results, here false, since callers test
  // return values and do not catch.
  p.capture.is_available = [] {
    try {
      return mx::metal::is_available();
    } catch (...) {
      return false;
    }
  };
  p.capture.start_capture = [](const char* path) {
    try {
      mx::metal::start_capture(std::string(path));
      return 0;
    } catch (...) {
      return 1;
    }
  };
  // Called from CaptureGuard's destructor, where an escaping exception would end the process.
  p.capture.stop_capture = [] {
    try {
      mx::metal::stop_capture();
    } catch (...) {
    }
  };
  p.getenv = [](const char* name) -> const char* { return env_value(name); };
  p.log_enabled = [](logging::Level level) { return logging::enabled(level); };
  p.log = [](logging::Level level, std::string_view message) { logging::write(level, message); };
  return p;
}

}  // namespace korvane_ep::trace
