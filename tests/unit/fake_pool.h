// An intra-op pool for unit tests: a KernelContext_ParallelFor that runs its
// tasks on threads of the test, lent to the provider's parallel_for through a
// Compute scope on the default CPU stream.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/parallel.h"
#include "fake_ort.h"

namespace korvane_test {

// What the fake pool's kernel context points to.
struct FakePoolContext {
  size_t threads = 1;
  std::atomic<size_t> calls{0};
};

inline OrtStatus* fake_parallel_for(const OrtKernelContext* k, void (*fn)(void*, size_t),
                                    size_t total, size_t, void* data) {
  auto* ctx = const_cast<FakePoolContext*>(reinterpret_cast<const FakePoolContext*>(k));
  ctx->calls.fetch_add(1);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < total;) fn(data, i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < ctx->threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return nullptr;
}

// A Compute's lend of a pool of `threads` threads for the object's life.
// `known` presets the remembered width (0: measured on first need).
class FakePool {
 public:
  explicit FakePool(size_t threads, size_t known = SIZE_MAX)
      : api_(fake_ort::make_api()), width_(known == SIZE_MAX ? threads : known) {
    ctx_.threads = threads;
    api_->KernelContext_ParallelFor = fake_parallel_for;
    scope_ = std::make_unique<korvane_ep::parallel::ComputeScope>(
        api_.get(), reinterpret_cast<const OrtKernelContext*>(&ctx_),
        korvane_ep::mx::default_stream(korvane_ep::mx::Device::cpu), width_);
  }
  ~FakePool() {
    scope_.reset();
    korvane_ep::mx::synchronize(korvane_ep::mx::default_stream(korvane_ep::mx::Device::cpu));
  }
  size_t calls() const { return ctx_.calls.load(); }
  size_t width() const { return width_.load(); }

 private:
  std::unique_ptr<OrtApi> api_;
  FakePoolContext ctx_;
  korvane_ep::parallel::PoolWidth width_;
  std::unique_ptr<korvane_ep::parallel::ComputeScope> scope_;
};

}  // namespace korvane_test
