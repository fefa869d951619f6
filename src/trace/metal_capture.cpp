/*
 * Captures one chosen MLX evaluation into a GPU trace file. MlxTracer::begin_gpu_capture counts
 * evaluations and, at the configured index, checks the preconditions and starts the capture. The
 * CaptureGuard it returns must live as long as the evaluation, because its destructor stops the
 * capture and logs where it was written.
 */
#include "trace/metal_capture.h"

#include "trace/tracer.h"

namespace korvane_ep::trace {

CaptureGuard::~CaptureGuard() {
  // A moved-from guard has a null platform, so only the final holder stops the capture.
  if (platform_ == nullptr) return;
  // A failed stop is not reported: the capture layer has written what it could.
  if (platform_->capture.stop_capture) platform_->capture.stop_capture();
  if (platform_->log_enabled(logging::Level::Info)) {
    platform_->log(
        logging::Level::Info,
        fmt::format("Metal GPU capture STOPPED \u2192 wrote {} (open in Xcode: `open {}`)", path_,
                    path_));
  }
}

namespace metal_capture {

bool start(const MetalCaptureFns& fns, const std::string& path) {
  // c_str() would end at an embedded NUL and name a different file.
  if (path.find('\0') != std::string::npos || !fns.start_capture) return false;
  return fns.start_capture(path.c_str()) == 0;
}

}  // namespace metal_capture

std::optional<CaptureGuard> MlxTracer::begin_gpu_capture() {
  if (!capture_path_) return std::nullopt;
  // The counter moves only while a capture path is set; fetch_add gives each evaluation its own
  // number.
  uint64_t n = eval_counter_.fetch_add(1);
  if (n != capture_eval_index_) return std::nullopt;
  bool expected = false;
  // Claimed before the checks below, so a refused attempt is not repeated.
  if (!capture_done_.compare_exchange_strong(expected, true)) return std::nullopt;
  // Every refusal below leaves the evaluation uncaptured and ends capturing
  // for the process.
  if (!platform_.capture.is_available || !platform_.capture.is_available()) {
    log(logging::Level::Warn,
        "GPU capture requested but Metal is unavailable (mlx_metal_is_available=false); skipping");
    return std::nullopt;
  }
  const char* enabled = platform_.getenv ? platform_.getenv("MTL_CAPTURE_ENABLED") : nullptr;
  if (enabled == nullptr || std::string_view(enabled) != "1") {
    log(logging::Level::Warn,
        "GPU capture requires MTL_CAPTURE_ENABLED=1 to be exported before the process starts (the Metal "
        "capture layer must be inserted at device creation); skipping capture. Re-run with: "
        "MTL_CAPTURE_ENABLED=1 KORVANE_EP_GPU_CAPTURE={} ...",
        *capture_path_);
    return std::nullopt;
  }
  std::string path = *capture_path_;
  if (metal_capture::start(platform_.capture, path)) {
    log(logging::Level::Info, "Metal GPU capture STARTED \u2192 {} (eval #{})", path,
        capture_eval_index_);
    // The guard keeps a pointer to this tracer's platform_, so the tracer must outlive it.
    return std::optional<CaptureGuard>(std::in_place, &platform_, std::move(path));
  }
  log(logging::Level::Warn,
      "GPU capture start FAILED for {} (capture requires MTL_CAPTURE_ENABLED=1 in the environment and a path "
      "ending in .gputrace)",
      path);
  return std::nullopt;
}

}  // namespace korvane_ep::trace
