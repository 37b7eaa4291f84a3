// Many integrations of one control interval at once, one per lane. The
// lanes share the time steps, so everything that depends on the time alone
// is computed once per step (TimedStep) and only the state arithmetic runs
// per lane, several lanes per vector instruction.
#pragma once

#include "model/field_model.hpp"

namespace engine {

// One Runge-Kutta step of a precomputed time sequence: its length as RUNKUT
// computes it and what the dynamics read at the three stage times.
struct TimedStep {
    double h;
    model::TimeInputs start, mid, end;
    double end_time;
};

// The steps IVPRK takes over one interval.
struct StepSequence {
    const TimedStep* steps = nullptr;
    int count = 0;
};

inline constexpr int kMaxLaneVectors = 32;

// A divisor b and c = 1/b rounded. When b is positive, within 2^-100 ..
// 2^100, and |b*c - 1| <= 2^-54, the quotient of any x with |x| >= 2^-900
// can be had without the divider, correctly rounded: q0 = x*c is then a
// faithful quotient, the remainder r = q0*b - x is exact, and q0 - r*c
// before its one rounding lies within 2^-54 ulp of x/b, closer than x/b
// can come to a rounding boundary, so it rounds as x/b does. (x/b is never
// a boundary itself and misses each by more than 2^-54 ulp.) Should x*c
// overflow, the result is not finite.
struct Reciprocal {
    double b = 0.0;
    double c = 0.0;
    bool exact = false;  // the conditions above hold
};
Reciprocal reciprocal(double b);

// The three constant divisors of the lane integrator: Cm, dz and RUNKUT's 6.
struct LoopReciprocals {
    Reciprocal cm, dz, six;
};
LoopReciprocals loop_reciprocals(const model::LoopTerms& g);

// Lanes stored entry by entry: entry e of lane l is at [e * stride + l],
// stride = vectors * width. Every lane carries the 33-entry interval state.
//
// Finite-difference columns that perturb segment s leave segments before s
// exactly as in an unperturbed lane with the same flow and steps. Such lanes
// are sorted by s after lane 0, which must be that unperturbed lane; segment
// i is then computed only for the first active[i] vectors. A vector that
// starts at segment i takes its upstream temperature and the partial running
// cost from lane 0, which holds the same values bit for bit. Entries of
// segments a vector skips are left stale: read them from lane 0.
//
// With `reciprocals` and `saved`, a kernel that has fused multiply-add
// divides by the constants without the divider. It checks that every
// dividend was at least 2^-900 in magnitude and every result is finite,
// and otherwise integrates the block again with the divider from the start
// state it saved, so the result is the same bits either way.
struct LaneBlock {
    int vectors = 0;
    const int* active = nullptr;  // [16], non-decreasing, active[15] == vectors
    double* y = nullptr;          // [33][stride], start state in, end state out
    double* work = nullptr;       // [3][33][stride] scratch
    const double* qAf = nullptr;  // [stride] flow terms of every lane
    const double* q08 = nullptr;
    const LoopReciprocals* reciprocals = nullptr;
    double* saved = nullptr;  // [33][stride] scratch
};

// Integrates every lane of the block over the steps, as IVPRK would.
using IntegrateBlock = void (*)(const LaneBlock& block, const StepSequence& seq, model::Params P,
                                const model::LoopTerms& g);

// q[i] = x[i] / r.b for i < n (a multiple of the width), as the lane
// integrator divides by its constants.
using DivideByConstant = void (*)(const double* x, int n, const Reciprocal& r, double* q);

// The integrators this processor can run, by vector width (0 when absent).
struct LaneKernels {
    IntegrateBlock by_width[9] = {};
    int preferred = 0;                           // width used unless a caller asks for another
    DivideByConstant fused_quotients = nullptr;  // where they exist: width 8
};
const LaneKernels& lane_kernels();

// One implementation per instruction set, each compiled with its own flags.
namespace isa {
void integrate_sse2_w2(const LaneBlock&, const StepSequence&, model::Params,
                       const model::LoopTerms&);
void integrate_avx2_w4(const LaneBlock&, const StepSequence&, model::Params,
                       const model::LoopTerms&);
void integrate_avx512_w4(const LaneBlock&, const StepSequence&, model::Params,
                         const model::LoopTerms&);
void integrate_avx512_w8(const LaneBlock&, const StepSequence&, model::Params,
                         const model::LoopTerms&);
void quotients_avx512_w8(const double* x, int n, const Reciprocal& r, double* q);
}  // namespace isa

}  // namespace engine
