/*
 * Answers the driver's requests from finished simulations looked up by the flows themselves, and
 * sends the engine only what is not there. simulate() fills a small ring and step_costs() a larger
 * pool, while find() searches both. One clock stamps each use, which lets a batch tell its own
 * entries from those it may overwrite. The work arrays are members reused by each batch, so calls
 * must not overlap.
 */
#include "methods/fast_backend.hpp"

#include <cstdlib>
#include <cstring>

namespace opt {

namespace {
constexpr std::size_t kDriverResults = 3;  // a trial, the profile in force, one spare
// A line search's batches and the wide scan's candidates evaluated ahead
// of it, with room to spare.
constexpr std::size_t kCandidateResults = 96;
// Must stay below kCandidateResults: a batch can stamp this many entries, and victim() still needs
// an older one to hand out.
constexpr std::size_t kMaxBatch = 64;  // candidates simulated together, at the most

// Compares bits, not values, so 0.0 and -0.0 differ here; that costs no more than another
// simulation.
bool same_profile(const Profile& a, const Profile& b) {
    return std::memcmp(a.data(), b.data(), sizeof(Profile)) == 0;
}
}  // namespace

FastBackend::FastBackend(const Problem& problem, int threads, int width)
    : Backend(problem),
      engine_(problem.field, problem.grid, problem.perturbation, threads, width),
      driver_(kDriverResults),
      candidates_(kCandidateResults),
      trials_(kMaxBatch),
      batch_results_(kMaxBatch),
      batch_profiles_(kMaxBatch),
      batch_trajs_(kMaxBatch),
      batch_costs_(kMaxBatch),
      slot_of_(kMaxBatch) {
    for (std::vector<Result>* pool : {&driver_, &candidates_}) {
        for (Result& r : *pool) {
            r.used = 0;
            r.ready = false;
        }
    }
}

// Searches the driver's ring first, so a profile held in both pools counts as the driver's own;
// simulate() relies on that for its prefetch test.
FastBackend::Result* FastBackend::find(const Profile& profile) {
    for (std::vector<Result>* pool : {&driver_, &candidates_}) {
        for (Result& r : *pool) {
            if (r.ready && same_profile(r.profile, profile)) return &r;
        }
    }
    return nullptr;
}

// Needs an entry stamped before keep_from. A batch stamps at most 64 of the 96, so at least 32
// qualify.
FastBackend::Result& FastBackend::victim(std::uint64_t keep_from) {
    Result* oldest = nullptr;
    for (Result& r : candidates_) {
        if (r.used >= keep_from) continue;
        if (oldest == nullptr || r.used < oldest->used) oldest = &r;
    }
    return *oldest;  // the pool holds more than one batch
}

void FastBackend::simulate(const Profile& profile, Trajectory& traj, double& cost) {
    Result& slot = driver_[next_driver_];
    const Result* known = find(profile);
    // Simulated through here before: the driver re-simulates the profile in
    // force, and the next iteration's costates will belong to it.
    const bool again =
        known != nullptr && known >= driver_.data() && known < driver_.data() + driver_.size();
    if (known != nullptr) {
        // A candidate's result is copied into the ring, where later batches cannot overwrite it.
        if (known != &slot) slot = *known;
    } else {
        slot.profile = profile;
        slot.ready = true;
        const Profile* in = &slot.profile;
        Trajectory* out = &slot.traj;
        engine_.simulate(problem_.x0, {&in, 1}, {&out, 1}, {&slot.cost, 1});
        ++simulations_;
    }
    slot.used = ++clock_;
    next_driver_ = (next_driver_ + 1) % driver_.size();
    traj = slot.traj;
    cost = slot.cost;
    // Passes the slot's own copies, which keep their contents until the ring returns to this slot
    // three calls later.
    if (again) engine_.prefetch_costates(slot.profile, slot.traj);
}

void FastBackend::costates(const Profile& profile, const Trajectory& traj, Costates& costates) {
    engine_.costates(profile, traj, costates);
}

void FastBackend::gradient(const Profile& profile, const Trajectory& traj, const Costates& costates,
                           Profile& direction, double& mean_sq_gradient, const Profile& activity) {
    engine_.gradient(profile, traj, costates, direction, mean_sq_gradient, problem_.upper,
                     problem_.lower, activity);
}

void FastBackend::step_costs(const Profile& profile, const Profile& direction,
                             std::span<const double> steps, std::span<double> costs) {
    while (steps.size() > kMaxBatch) {
        step_costs(profile, direction, steps.first(kMaxBatch), costs.first(kMaxBatch));
        steps = steps.subspan(kMaxBatch);
        costs = costs.subspan(kMaxBatch);
    }
    // Stamps from here on belong to this batch, so victim() cannot reuse an entry that
    // batch_results_ already points to.
    const std::uint64_t batch_start = clock_ + 1;
    std::size_t misses = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        CONIMP(profile, steps[i], direction, trials_[i], problem_.upper, problem_.lower);
        // -1 means the cost came from a kept result, otherwise this is the index among the misses.
        // If step 0 is known and steps 1 and 2 clip to the same new profile, the slots are -1, 0,
        // 0 and one simulation runs.
        slot_of_[i] = -1;
        if (Result* known = find(trials_[i])) {
            known->used = ++clock_;
            costs[i] = known->cost;
            continue;
        }
        // Clipping can make two steps the same profile: simulate it once.
        for (std::size_t j = 0; j < i && slot_of_[i] < 0; ++j) {
            if (slot_of_[j] >= 0 && same_profile(trials_[j], trials_[i])) slot_of_[i] = slot_of_[j];
        }
        if (slot_of_[i] >= 0) continue;
        Result& r = victim(batch_start);
        r.profile = trials_[i];
        r.ready = false;  // until its simulation below
        r.used = ++clock_;
        batch_results_[misses] = &r;
        batch_profiles_[misses] = &r.profile;
        batch_trajs_[misses] = &r.traj;
        slot_of_[i] = static_cast<int>(misses++);
    }
    if (misses == 0) return;
    engine_.simulate(problem_.x0, {batch_profiles_.data(), misses}, {batch_trajs_.data(), misses},
                     {batch_costs_.data(), misses});
    simulations_ += static_cast<long>(misses);
    // Only from here can find() return the new entries.
    for (std::size_t m = 0; m < misses; ++m) {
        batch_results_[m]->cost = batch_costs_[m];
        batch_results_[m]->ready = true;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (slot_of_[i] >= 0) costs[i] = batch_costs_[static_cast<std::size_t>(slot_of_[i])];
    }
}

// The match is exact: unset, empty or "Plain" all give false.
bool plain_engine_from_environment() {
    const char* text = std::getenv("VANTRA_ENGINE");
    return text != nullptr && std::strcmp(text, "plain") == 0;
}

}  // namespace opt
