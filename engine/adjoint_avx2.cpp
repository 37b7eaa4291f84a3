// The exact path's kernels for AVX2 (four segments per register); built with -mavx2 and called only
// where the processor has it.
#include "engine/adjoint_kernel.hpp"

namespace engine::isa {

ExactKernels exact_avx2() {
    return adjoint_impl::kernels<4, 1>();
}

}  // namespace engine::isa
