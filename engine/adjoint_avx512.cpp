// The exact path's kernels for AVX-512 (eight segments per register); built with -mavx512f and
// called only where the processor has it.
#include "engine/adjoint_kernel.hpp"

namespace engine::isa {

ExactKernels exact_avx512() {
    return adjoint_impl::kernels<8, 2>();
}

}  // namespace engine::isa
