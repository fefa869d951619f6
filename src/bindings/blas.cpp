#include "bindings/blas.h"

#include <cstdlib>
#include <mutex>

#include "lib/switches.h"

extern "C" {
void openblas_set_num_threads(int num_threads);
int openblas_get_num_threads(void);
}

namespace korvane_ep::blas {

void configure_threads() {
  static const bool configured = [] {
    // OpenBLAS starts one worker per core, and its workers spin for a while
    // after each call, taking cores from ONNX Runtime's own pool.
    const char* env = env_value("OPENBLAS_NUM_THREADS");
    if (env == nullptr || env[0] == '\0') openblas_set_num_threads(kDefaultThreads);
    return true;
  }();
  (void)configured;
}

int threads() { return openblas_get_num_threads(); }

namespace {

std::mutex g_one_thread_lock;
int g_holders = 0;
int g_saved = 1;

}  // namespace

OneThread::OneThread() {
  std::lock_guard<std::mutex> hold(g_one_thread_lock);
  if (g_holders++ > 0) return;
  g_saved = openblas_get_num_threads();
  if (g_saved > 1) openblas_set_num_threads(1);
}

OneThread::~OneThread() {
  std::lock_guard<std::mutex> hold(g_one_thread_lock);
  if (--g_holders > 0) return;
  if (g_saved > 1) openblas_set_num_threads(g_saved);
}

}  // namespace korvane_ep::blas
