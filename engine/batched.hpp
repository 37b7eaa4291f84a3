// The engine for many integrations at once. What the plain routines compute
// one interval after the other, this computes on every core, several lanes
// per vector instruction, with the state-independent terms of each time
// point computed once per run. Every lane performs exactly the operations
// of the plain path on the same operands, so the results are the same bits
// whatever the thread count and the vector width.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "engine/engine.hpp"
#include "engine/lane_block.hpp"
#include "engine/thread_pool.hpp"

namespace engine {

// The steps IVPRK takes from t to tend, with the inputs at every stage time,
// appended to `out`; returns the time IVPRK reaches.
double timed_steps(const Field& field, double t, double tend, std::vector<TimedStep>& out);

class BatchedEngine {
  public:
    // threads: size of the pool (the caller included); width: lanes per
    // vector, 0 to choose from what this processor runs well.
    BatchedEngine(const Field& field, const TimeGrid& grid, const Perturbation& perturbation,
                  int threads, int width = 0);
    ~BatchedEngine();
    BatchedEngine(const BatchedEngine&) = delete;
    BatchedEngine& operator=(const BatchedEngine&) = delete;

    int threads() const { return pool_.size(); }
    int width() const { return width_; }
    // How many simulations together take about as long as one: a short
    // vector on every thread.
    int free_lanes() const { return threads() * (width_ < 4 ? width_ : 4); }

    // SYSINT from x0 of each profile into the trajectory and cost of the
    // same index.
    void simulate(const FieldState& x0, std::span<const Profile* const> profiles,
                  std::span<Trajectory* const> trajs, std::span<double> costs);

    // COSYINT. The control Jacobians come out of the same integrations and
    // are kept for a GRADCOM on the same profile and trajectory.
    void costates(const Profile& profile, const Trajectory& traj, Costates& costates);

    // Starts COSYINT's integrations for these inputs on the worker threads
    // and returns; a costates() on the same inputs then finishes them. Any
    // other call waits for them first.
    void prefetch_costates(const Profile& profile, const Trajectory& traj);

    // GRADCOM.
    void gradient(const Profile& profile, const Trajectory& traj, const Costates& costates,
                  Profile& direction, double& mean_sq_gradient, double upper, double lower,
                  const Profile& activity);

  private:
    struct Scratch;
    // The steps of one FDIF evaluation of an interval; the evaluations of a
    // Jacobian differ only when the reached time drifts from the grid.
    struct Sequence {
        std::size_t first;
        int count;
        double end;      // as requested
        double reached;  // as IVPRK leaves it
    };
    struct IntervalPlan {
        std::array<int, kZ> sequence_of;  // evaluation j (0 base, j column j) -> sequence
        std::array<int, kZ> groups;       // distinct sequences, the base's first
        int group_count;
    };

    int add_sequence(double t_start, double t_end);
    StepSequence steps_of(int sequence) const;
    // The vector width for a block with lanes_at[i] lanes in use at segment i.
    int block_width(const int* lanes_at) const;
    // The Jacobians of every interval for these inputs, computed unless
    // they are the last ones asked for.
    void jacobians(const Profile& profile, const Trajectory& traj);
    void start_jacobians(const Profile& profile, const Trajectory& traj);
    void interval_jacobians(const Profile& profile, const Trajectory& traj, int k,
                            Scratch& scratch);
    void simulate_chunk(const FieldState& x0, std::span<const Profile* const> profiles,
                        std::span<Trajectory* const> trajs, std::span<double> costs,
                        Scratch& scratch);

    const Field& field_;
    const TimeGrid& grid_;
    const Perturbation& perturbation_;
    model::LoopTerms loop_;
    LoopReciprocals reciprocals_;
    int width_;
    bool fixed_width_;
    ThreadPool pool_;
    std::vector<TimedStep> steps_;
    std::vector<Sequence> sequences_;
    std::vector<IntervalPlan> plans_;
    std::vector<std::unique_ptr<Scratch>> scratch_;  // one per thread
    // Per interval: the blocks of the state Jacobian and the control Jacobian.
    std::unique_ptr<CostateBlocks[]> blocks_;
    std::unique_ptr<std::array<double, kZ>[]> control_jacobians_;
    // The inputs the Jacobians belong to, copied: a prefetch reads them
    // while the caller goes on.
    std::unique_ptr<Profile> jacobian_profile_;
    std::unique_ptr<Trajectory> jacobian_traj_;
    bool have_jacobians_ = false;
    struct JacobianJob {
        BatchedEngine* engine;
        void operator()(int k, int thread) const {
            engine->interval_jacobians(*engine->jacobian_profile_, *engine->jacobian_traj_, k,
                                       *engine->scratch_[thread]);
        }
    };
    JacobianJob jacobian_job_;
};

}  // namespace engine
