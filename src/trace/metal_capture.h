// Metal GPU capture of one MLX evaluation.
#pragma once

#include <string>
#include <utility>

#include "trace/platform.h"

namespace korvane_ep::trace {

// A running capture; ending it (destruction) stops the capture.
class CaptureGuard {
 public:
  CaptureGuard(const Platform* platform, std::string path)
      : platform_(platform), path_(std::move(path)) {}
  CaptureGuard(CaptureGuard&& other) noexcept
      : platform_(std::exchange(other.platform_, nullptr)), path_(std::move(other.path_)) {}
  CaptureGuard& operator=(CaptureGuard&&) = delete;
  CaptureGuard(const CaptureGuard&) = delete;
  ~CaptureGuard();

  const std::string& path() const { return path_; }

 private:
  const Platform* platform_;
  std::string path_;
};

namespace metal_capture {

// True when the capture started; a path holding a NUL never reaches MLX.
bool start(const MetalCaptureFns& fns, const std::string& path);

}  // namespace metal_capture
}  // namespace korvane_ep::trace
