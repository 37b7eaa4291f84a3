// The lane integrator for AVX-512 (eight lanes per register, or four with
// its 32 registers); built with -mavx512f and called only where the
// processor has it.
#include "engine/lane_kernel.hpp"

namespace engine::isa {

void integrate_avx512_w4(const LaneBlock& b, const StepSequence& s, model::Params P,
                         const model::LoopTerms& g) {
    lanes_impl::integrate<4>(b, s, P, g);
}

void integrate_avx512_w8(const LaneBlock& b, const StepSequence& s, model::Params P,
                         const model::LoopTerms& g) {
    lanes_impl::integrate<8>(b, s, P, g);
}

void quotients_avx512_w8(const double* x, int n, const Reciprocal& r, double* q) {
    using lanes_impl::Lane;
    for (int i = 0; i + 8 <= n; i += 8) {
        Lane<8> v;
        for (int l = 0; l < 8; ++l) v.v[l] = x[i + l];
        const Lane<8> d = lanes_impl::fused_quotient(v, r.b, r.c);
        for (int l = 0; l < 8; ++l) q[i + l] = d.v[l];
    }
}

}  // namespace engine::isa
