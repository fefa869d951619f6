// Whether this thread builds an MLX compile trace, where the provider's own
// element-wise kernels leave the work to MLX's operations for the compile to
// fuse.
#pragma once

namespace korvane_ep::mlx {

// True while a CompileTraceScope lives on this thread.
bool in_compile_trace();
class CompileTraceScope {
 public:
  CompileTraceScope();
  ~CompileTraceScope();
  CompileTraceScope(const CompileTraceScope&) = delete;
  CompileTraceScope& operator=(const CompileTraceScope&) = delete;

 private:
  bool outer_;
};

}  // namespace korvane_ep::mlx
