// The kernels of the exact cost and gradient, one build per instruction set
// (adjoint_sse2.cpp, adjoint_avx2.cpp, adjoint_avx512.cpp), each on its
// natural vector width. They read and write plain arrays of the 16
// segments, so that every build gives the same bits.
#pragma once

#include "engine/isa.hpp"
#include "engine/lane_block.hpp"

namespace engine {

// What the outlet fit's reverse sweep gathers besides the state weights:
// the weights of the ambient temperature and of the irradiance (the
// absorbed power's weight times its factor at each stage time), segment by
// segment, and of the inlet temperature.
struct ExactInputWeights {
    double Ta[model::kSegments] = {};
    double I[model::kSegments] = {};
    double Tin = 0.0;
};

struct ExactKernels {
    // RUNKUT's steps on `state` (metal then fluid, 32 temperatures) and the
    // running `cost`, keeping the 32 temperatures of every stage state in
    // `tape`, four stages a step.
    void (*taped_steps)(const TimedStep* steps, int count, const model::FlowTerms& flow,
                        model::Params P, const model::LoopTerms& g, double* state, double& cost,
                        double* tape);
    // The reverse of those steps for the running cost: `weights` (32) weigh
    // the end temperatures on entry, the start temperatures on return;
    // qAf_bar and q08_bar (16 each) receive the flow terms' weights, lane by
    // lane.
    void (*reverse_steps)(const TimedStep* steps, int count, const model::FlowTerms& flow,
                          model::Params P, const model::LoopTerms& g, const double* tape,
                          double* weights, double* qAf_bar, double* q08_bar);
    // The same for the outlet fit (no running cost): `factors` are the
    // absorbed power per unit irradiance at each step's three times;
    // `inputs` gathers on what it holds; h_bar (16) receives the heat
    // transfer coefficient's weight.
    void (*reverse_fit_steps)(const TimedStep* steps, int count, const model::FlowTerms& flow,
                              model::Params P, const model::LoopTerms& g, const double* tape,
                              double* weights, const double* factors, ExactInputWeights& inputs,
                              double* h_bar);
};

// The kernels built for `isa`; `isa` must be supported (isa_supported).
const ExactKernels& exact_kernels(Isa isa);

namespace isa {
ExactKernels exact_sse2();
ExactKernels exact_avx2();
ExactKernels exact_avx512();
}  // namespace isa

}  // namespace engine
