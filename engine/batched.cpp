#include "engine/batched.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/isa.hpp"

namespace engine {

const LaneKernels& lane_kernels() {
    static const LaneKernels kernels = [] {
        LaneKernels k;
        k.by_width[2] = isa::integrate_sse2_w2;
        k.preferred = 2;
#if defined(__x86_64__)
        const Isa chosen = active_isa();
        if (chosen == Isa::avx2) {
            k.by_width[4] = isa::integrate_avx2_w4;
            k.preferred = 4;
        }
        if (chosen == Isa::avx512) {
            k.by_width[4] = isa::integrate_avx512_w4;
            k.by_width[8] = isa::integrate_avx512_w8;
            k.fused_quotients = isa::quotients_avx512_w8;
            k.preferred = 8;
        }
#endif
        return k;
    }();
    return kernels;
}

Reciprocal reciprocal(double b) {
    Reciprocal r;
    r.b = b;
    r.c = 1.0 / b;
    // b*c - 1 is exact in one fused operation when c is near 1/b.
    r.exact = b >= 0x1p-100 && b <= 0x1p100 && std::fabs(std::fma(b, r.c, -1.0)) <= 0x1p-54;
    return r;
}

LoopReciprocals loop_reciprocals(const model::LoopTerms& g) {
    return {reciprocal(g.Cm), reciprocal(g.dz), reciprocal(6.0)};
}

namespace {

// Where a lane first differs from the unperturbed lane: the segment of the
// perturbed entry; 0 for a lane that differs from the start.
int first_segment(int evaluation) {
    return evaluation >= 1 && evaluation <= kTemps ? (evaluation - 1) % model::kSegments : 0;
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

constexpr int kControlEvaluation = kZ;  // GRADCOM's column, after the 32 of COSYINT

}  // namespace

struct BatchedEngine::Scratch {
    static constexpr int kMaxLanes = 64;
    alignas(64) double y[model::kStates * kMaxLanes];
    alignas(64) double work[3 * model::kStates * kMaxLanes];
    alignas(64) double saved[model::kStates * kMaxLanes];
    alignas(64) double qAf[kMaxLanes];
    alignas(64) double q08[kMaxLanes];
    int active[model::kSegments];
    int evaluation[kMaxLanes];  // which FDIF evaluation a Jacobian lane is
};

BatchedEngine::BatchedEngine(const Field& field, const TimeGrid& grid,
                             const Perturbation& perturbation, int threads, int width)
    : field_(field),
      grid_(grid),
      perturbation_(perturbation),
      loop_(model::loop_terms(field.P)),
      reciprocals_(loop_reciprocals(loop_)),
      width_(width > 0 && width < 9 && lane_kernels().by_width[width] ? width
                                                                      : lane_kernels().preferred),
      fixed_width_(width == width_),
      pool_(threads),
      plans_(kIntervals),
      blocks_(std::make_unique<CostateBlocks[]>(kIntervals)),
      control_jacobians_(std::make_unique<std::array<double, kZ>[]>(kIntervals)),
      jacobian_profile_(std::make_unique<Profile>()),
      jacobian_traj_(std::make_unique<Trajectory>()),
      jacobian_job_{this} {
    for (int t = 0; t < pool_.size(); ++t) scratch_.push_back(std::make_unique<Scratch>());
    // The time steps of every evaluation are known before any state is: an
    // evaluation integrates up to the time the previous one of the same
    // Jacobian reached.
    steps_.reserve(static_cast<std::size_t>(kIntervals) * 31);
    for (int k = 0; k < kIntervals; ++k) {
        IntervalPlan& plan = plans_[k];
        plan.group_count = 0;
        double t_end = grid[k + 1];
        for (int j = 0; j < kZ; ++j) {
            int found = -1;
            for (int g = 0; g < plan.group_count && found < 0; ++g) {
                if (same_bits(sequences_[plan.groups[g]].end, t_end)) found = plan.groups[g];
            }
            if (found < 0) {
                found = add_sequence(grid[k], t_end);
                plan.groups[plan.group_count++] = found;
            }
            plan.sequence_of[j] = found;
            t_end = sequences_[found].reached;
        }
    }
}

BatchedEngine::~BatchedEngine() {
    pool_.finish();  // a prefetch still uses the members
}

double timed_steps(const Field& field, double t, double tend, std::vector<TimedStep>& out) {
    const BiasState bias(field);
    const double cd = model::declination_cosine(field.P);
    const auto inputs = [&](double T) {
        // A step's end is mostly the next one's start: the same time, the
        // same inputs.
        if (!out.empty() && T == out.back().end_time) return out.back().end;
        model::TimeInputs in{};
        model::time_inputs(T, bias.x, bias.dimx, field.P, field.EXT, kTableRows, field.NEXT, in,
                           cd);
        return in;
    };
    // IVPRK's and RUNKUT's time arithmetic, step by step.
    const StepPlan plan = step_plan(t, tend, field.steps);
    for (int i = 0; i < plan.count; ++i) {
        tend = plan.h + t;
        const StepTimes st = step_times(t, tend);
        out.push_back({st.h, inputs(t), inputs(st.mid), inputs(st.end), st.end});
        t = tend;
    }
    return t;
}

int BatchedEngine::add_sequence(double t, double tend) {
    const std::size_t first = steps_.size();
    const double reached = timed_steps(field_, t, tend, steps_);
    sequences_.push_back({first, static_cast<int>(steps_.size() - first), tend, reached});
    return static_cast<int>(sequences_.size()) - 1;
}

StepSequence BatchedEngine::steps_of(int sequence) const {
    const Sequence& s = sequences_[sequence];
    return {steps_.data() + s.first, s.count};
}

int BatchedEngine::block_width(const int* lanes_at) const {
    if (fixed_width_) return width_;
    // The least time for the lane-segments computed, padding included. An
    // eight-lane vector divides by the constants without the divider and
    // runs each lane about 1.5 times as fast as a four-lane one. Narrower
    // than 4 only where nothing wider exists: two-lane vectors cost more
    // per lane than the padding saves.
    const auto cost = [&](int w) {
        int sum = 0;
        for (int i = 0; i < model::kSegments; ++i) sum += (lanes_at[i] + w - 1) / w * w;
        return sum * (w == 8 ? 2 : 3);
    };
    int best = width_;
    for (const int w : {8, 4}) {
        if (w < width_ && lane_kernels().by_width[w] && cost(w) < cost(best)) best = w;
    }
    return best;
}

void BatchedEngine::simulate(const FieldState& x0, std::span<const Profile* const> profiles,
                             std::span<Trajectory* const> trajs, std::span<double> costs) {
    const int n = static_cast<int>(profiles.size());
    if (n == 0) return;
    // Whole vectors to a chunk and no more chunks than vectors: a batch
    // that fills fewer vectors than there are threads leaves the rest of
    // them free, so a thread that the machine's other work holds up takes
    // no share, and no lanes go to padding that a full vector would have
    // used.
    const int vectors = (n + width_ - 1) / width_;
    int chunks = std::min(vectors, threads());
    while ((vectors + chunks - 1) / chunks * width_ > Scratch::kMaxLanes) ++chunks;
    pool_.run(chunks, [&](int c, int thread) {
        const std::size_t first =
            std::min<std::size_t>(static_cast<std::size_t>(c) * vectors / chunks * width_, n);
        const std::size_t last =
            std::min<std::size_t>(static_cast<std::size_t>(c + 1) * vectors / chunks * width_, n);
        simulate_chunk(x0, profiles.subspan(first, last - first),
                       trajs.subspan(first, last - first), costs.subspan(first, last - first),
                       *scratch_[thread]);
    });
}

void BatchedEngine::simulate_chunk(const FieldState& x0, std::span<const Profile* const> profiles,
                                   std::span<Trajectory* const> trajs, std::span<double> costs,
                                   Scratch& s) {
    const int n = static_cast<int>(profiles.size());
    int lanes_at[model::kSegments];
    std::fill(lanes_at, lanes_at + model::kSegments, n);
    const int width = block_width(lanes_at);
    const int nv = (n + width - 1) / width;
    const int stride = nv * width;
    for (int l = 0; l < stride; ++l) {
        for (int i = 0; i < kTemps; ++i) s.y[i * stride + l] = x0[i];
        s.y[kTemps * stride + l] = 0.0;
    }
    for (int l = 0; l < n; ++l) {
        for (int i = 0; i < kTemps; ++i) trajs[l]->at(0, i) = x0[i];
    }
    std::fill(s.active, s.active + model::kSegments, nv);
    const LaneBlock block{nv, s.active, s.y, s.work, s.qAf, s.q08, &reciprocals_, s.saved};
    const IntegrateBlock integrate = lane_kernels().by_width[width];
    for (int k = 0; k < kIntervals; ++k) {
        for (int l = 0; l < stride; ++l) {
            const model::FlowTerms f =
                model::flow_terms((*profiles[std::min(l, n - 1)])[k], field_.P, loop_);
            s.qAf[l] = f.qAf;
            s.q08[l] = f.q08;
        }
        integrate(block, steps_of(plans_[k].sequence_of[0]), field_.P, loop_);
        for (int l = 0; l < n; ++l) {
            for (int i = 0; i < kTemps; ++i) trajs[l]->at(k + 1, i) = s.y[i * stride + l];
        }
    }
    double t_last = sequences_[plans_[kIntervals - 1].sequence_of[0]].reached;
    for (int l = 0; l < n; ++l) {
        double w[kZ];
        for (int i = 0; i < kZ; ++i) w[i] = s.y[i * stride + l];
        costs[l] = horizon_cost(w, t_last, t_last);
    }
}

void BatchedEngine::interval_jacobians(const Profile& profile, const Trajectory& traj, int k,
                                       Scratch& s) {
    double z[kZ];
    fill_interval_input(profile, traj, k, z);
    const IntervalPlan& plan = plans_[k];
    const model::FlowTerms flow = model::flow_terms(z[32], field_.P, loop_);
    const model::FlowTerms control = model::flow_terms(z[32] + perturbation_[32], field_.P, loop_);
    double base[kZ];
    double result[kZ + 1][kZ];  // by evaluation; 0 is an unperturbed lane

    for (int g = 0; g < plan.group_count; ++g) {
        const int sequence = plan.groups[g];
        // Lane 0 unperturbed, then the evaluations on these steps by the
        // segment they perturb.
        int n = 0;
        s.evaluation[n++] = 0;
        if (plan.sequence_of[1] == sequence) s.evaluation[n++] = kControlEvaluation;
        for (int seg = 0; seg < model::kSegments; ++seg) {
            for (const int c : {seg + 1, seg + 1 + model::kSegments}) {
                if (plan.sequence_of[c] == sequence) s.evaluation[n++] = c;
            }
        }
        int lanes_at[model::kSegments];
        for (int seg = 0, lanes = 0; seg < model::kSegments; ++seg) {
            while (lanes < n && first_segment(s.evaluation[lanes]) <= seg) ++lanes;
            lanes_at[seg] = lanes;
        }
        const int width = block_width(lanes_at);
        const int nv = (n + width - 1) / width;
        const int stride = nv * width;
        for (int seg = 0; seg < model::kSegments; ++seg) {
            s.active[seg] = (lanes_at[seg] + width - 1) / width;
        }
        for (int l = 0; l < stride; ++l) {
            const int j = s.evaluation[std::min(l, n - 1)];
            for (int i = 0; i < kTemps; ++i) s.y[i * stride + l] = z[i];
            if (j >= 1 && j <= kTemps) s.y[(j - 1) * stride + l] = z[j - 1] + perturbation_[j - 1];
            s.y[kTemps * stride + l] = 0.0;
            const model::FlowTerms& f = j == kControlEvaluation ? control : flow;
            s.qAf[l] = f.qAf;
            s.q08[l] = f.q08;
        }
        lane_kernels().by_width[width](
            {nv, s.active, s.y, s.work, s.qAf, s.q08, &reciprocals_, s.saved}, steps_of(sequence),
            field_.P, loop_);

        for (int l = 0; l < n; ++l) {
            const int j = s.evaluation[l];
            double* out = j != 0 ? result[j] : (g == 0 ? base : nullptr);
            if (out == nullptr) continue;  // a reference lane for drifted steps
            const int v = l / width;
            for (int i = 0; i < kZ; ++i) {
                const bool own = i == kTemps || v < s.active[i % model::kSegments];
                out[i] = s.y[i * stride + (own ? l : 0)];
            }
        }
    }

    double jac[kZ * kTemps];
    for (int c = 1; c <= kTemps; ++c) {
        fdif_column(kZ, result[c], base, perturbation_[c - 1], &jac[(c - 1) * kZ]);
    }
    costate_blocks(jac, blocks_[k]);
    fdif_column(kZ, result[kControlEvaluation], base, perturbation_[32],
                control_jacobians_[k].data());
}

void BatchedEngine::start_jacobians(const Profile& profile, const Trajectory& traj) {
    pool_.finish();  // the last job may still read the inputs
    *jacobian_profile_ = profile;
    *jacobian_traj_ = traj;
    have_jacobians_ = true;
    pool_.start(kIntervals, jacobian_job_);
}

void BatchedEngine::jacobians(const Profile& profile, const Trajectory& traj) {
    if (!have_jacobians_ || !same_bits(profile, *jacobian_profile_) ||
        !same_bits(traj, *jacobian_traj_)) {
        start_jacobians(profile, traj);
    }
    pool_.finish();
}

void BatchedEngine::prefetch_costates(const Profile& profile, const Trajectory& traj) {
    if (have_jacobians_ && same_bits(profile, *jacobian_profile_) &&
        same_bits(traj, *jacobian_traj_)) {
        return;
    }
    start_jacobians(profile, traj);
}

void BatchedEngine::costates(const Profile& profile, const Trajectory& traj, Costates& costates) {
    jacobians(profile, traj);
    costate_sweep(traj, grid_, perturbation_, costates,
                  [&](int k) -> const CostateBlocks& { return blocks_[k]; });
}

void BatchedEngine::gradient(const Profile& profile, const Trajectory& traj,
                             const Costates& costates, Profile& direction, double& mean_sq_gradient,
                             double upper, double lower, const Profile& activity) {
    jacobians(profile, traj);
    gradient_sweep(costates, direction, mean_sq_gradient, upper, lower, activity,
                   [&](int k) { return control_jacobians_[k].data(); });
}

}  // namespace engine
