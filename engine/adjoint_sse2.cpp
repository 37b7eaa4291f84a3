// The exact path's kernels for any x86-64 (two segments per SSE2 register).
#include "engine/adjoint_kernel.hpp"

namespace engine::isa {

ExactKernels exact_sse2() {
    return adjoint_impl::kernels<2, 1>();
}

}  // namespace engine::isa
