// The fast backend: the batched engine on a thread pool, and the results of
// recent simulations kept by profile, since the driver simulates again what
// a line search has just simulated (the chosen step, the accepted profile).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/batched.hpp"
#include "methods/classic.hpp"

namespace opt {

class FastBackend : public Backend {
  public:
    // threads counts the calling thread; width 0 picks the processor's best.
    FastBackend(const Problem& problem, int threads, int width = 0);

    void simulate(const Profile& profile, Trajectory& traj, double& cost) override;
    void costates(const Profile& profile, const Trajectory& traj, Costates& costates) override;
    void gradient(const Profile& profile, const Trajectory& traj, const Costates& costates,
                  Profile& direction, double& mean_sq_gradient, const Profile& activity) override;
    void step_costs(const Profile& profile, const Profile& direction, std::span<const double> steps,
                    std::span<double> costs) override;
    int batch_hint() const override { return engine_.free_lanes(); }
    bool keeps_results() const override { return true; }

    // Simulations run, not counting those answered from the kept results.
    long simulations() const { return simulations_; }

  private:
    struct Result {
        Profile profile;
        Trajectory traj;
        double cost;
        std::uint64_t used;  // when last asked for; 0: never
        bool ready;          // holds the simulation of `profile`
    };
    Result* find(const Profile& profile);
    // The least recently used candidate result not used since keep_from.
    Result& victim(std::uint64_t keep_from);

    engine::BatchedEngine engine_;
    // The driver's last few simulations stay apart from the candidates, so
    // that a long line search cannot push out the profile in force.
    std::vector<Result> driver_;
    std::vector<Result> candidates_;
    std::size_t next_driver_ = 0;
    std::uint64_t clock_ = 0;
    long simulations_ = 0;
    std::vector<Profile> trials_;
    std::vector<Result*> batch_results_;
    std::vector<const Profile*> batch_profiles_;
    std::vector<Trajectory*> batch_trajs_;
    std::vector<double> batch_costs_;
    std::vector<int> slot_of_;
};

// VANTRA_ENGINE=plain selects the plain backend; otherwise the fast one on
// engine::pool_threads() threads.
bool plain_engine_from_environment();

}  // namespace opt
