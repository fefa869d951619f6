// The widest instruction set the provider's own CPU kernels may use on this
// machine, read once per process.
#pragma once

namespace korvane_ep::kernels {

enum class Isa { portable, avx2_fma, avx512 };

// The widest level this CPU and its operating system support.
Isa cpu_isa();

// Short name of a level ("portable", "avx2_fma", "avx512"), for logs and benches.
const char* isa_name(Isa isa);

}  // namespace korvane_ep::kernels
