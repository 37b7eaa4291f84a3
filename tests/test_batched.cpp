// The batched engine against the plain routines, bit for bit, on every
// vector width this processor runs and on 1, 2 and 3 threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/batched.hpp"
#include "support/days.hpp"

namespace {

using namespace engine;
using testing_support::comparison_days;
using testing_support::Day;
using testing_support::load_day;
using testing_support::profiles;

template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

struct Config {
    int width, threads;
};

// Every width alone on one thread and on three (items shared unevenly), and
// the engine's own choice (0), which mixes widths, on 1, 2 and 3 threads.
std::vector<Config> configs() {
    std::vector<Config> out = {{0, 1}, {0, 2}, {0, 3}};
    for (int width : {2, 4, 8}) {
        if (lane_kernels().by_width[width] == nullptr) continue;
        for (int threads : {1, 3}) out.push_back({width, threads});
    }
    return out;
}

// Intervals whose integration reaches a time other than the grid's.
int drifting_intervals(const opt::Problem& p) {
    int count = 0;
    for (int k = 0; k < kIntervals; ++k) {
        int status = 1;
        double t = p.grid[k], tend = p.grid[k + 1], y[1] = {0.0};
        IVPRK(
            status, 1, [](int, double, const double*, double* d) { d[0] = 0.0; }, t, tend, y,
            p.field.steps);
        if (tend != p.grid[k + 1]) ++count;
    }
    return count;
}

struct Case {
    std::string name;
    std::unique_ptr<opt::Problem> problem;
};

// The comparison days, and two with a step that does not divide the
// interval: then every interval drifts, and the 33 evaluations of one
// Jacobian follow up to four different step sequences.
std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Day& day : comparison_days()) out.push_back({day.name, load_day(day)});
    for (const int i : {0, 2}) {
        Case c{out[i].name + "_1_3_s_steps", std::make_unique<opt::Problem>(*out[i].problem)};
        c.problem->field.steps = {1.3, 1.3};
        out.push_back(std::move(c));
    }
    return out;
}

std::string describe(const Case& day, const Config& c) {
    return day.name + ", width " + std::to_string(c.width) + ", " + std::to_string(c.threads) +
           " threads";
}

TEST(Batched, CasesReachTheCornersTheyAreNamedFor) {
    for (const Case& c : cases()) {
        const opt::Problem& p = *c.problem;
        const int drifting = drifting_intervals(p);
        if (c.name.find("_1_3_s_steps") != std::string::npos) {
            EXPECT_GE(drifting, 170) << c.name;
        } else if (c.name == "start_3_37_sun_up") {
            EXPECT_EQ(drifting, 1) << c.name;
            EXPECT_GT(model::sun_terms(p.grid[0], p.field.P).f, 0.5);
        } else {
            EXPECT_EQ(drifting, 0) << c.name;
        }
        if (c.name == "start_37800_3") {
            EXPECT_NE(p.grid[0], std::floor(p.grid[0]));
        }
        if (c.name == "chebyshev") {
            EXPECT_EQ(p.field.EXT[1], model::kChebyshevMarker);
        }
    }
}

TEST(Batched, SimulationsAreThePlainOnes) {
    const std::vector<Profile> u = profiles();
    const int n = static_cast<int>(u.size());
    for (const Case& day : cases()) {
        const opt::Problem* p = day.problem.get();
        std::vector<Trajectory> plain(n);
        std::vector<double> plain_cost(n);
        for (int i = 0; i < n; ++i) {
            SYSINT(p->field, p->x0, u[i], p->grid, plain[i], plain_cost[i]);
        }
        for (const Config& c : configs()) {
            BatchedEngine engine(p->field, p->grid, p->perturbation, c.threads, c.width);
            std::vector<Trajectory> traj(n);
            std::vector<double> cost(n);
            std::vector<const Profile*> in;
            std::vector<Trajectory*> out;
            for (int i = 0; i < n; ++i) {
                in.push_back(&u[i]);
                out.push_back(&traj[i]);
            }
            engine.simulate(p->x0, in, out, cost);
            for (int i = 0; i < n; ++i) {
                EXPECT_TRUE(same_bits(traj[i], plain[i])) << describe(day, c) << ", profile " << i;
                EXPECT_TRUE(same_bits(cost[i], plain_cost[i]))
                    << describe(day, c) << ", profile " << i;
            }
            // One lane alone, padded to a full vector.
            Trajectory single;
            double single_cost;
            engine.simulate(p->x0, {&in[1], 1}, {&out[0], 1}, {&single_cost, 1});
            EXPECT_TRUE(same_bits(traj[0], plain[1])) << describe(day, c);
            EXPECT_TRUE(same_bits(single_cost, plain_cost[1])) << describe(day, c);
        }
    }
}

TEST(Batched, CostatesAndGradientAreThePlainOnes) {
    const std::vector<Profile> u = profiles();
    for (const Case& day : cases()) {
        const opt::Problem* p = day.problem.get();
        Trajectory traj, other_traj;
        double cost;
        SYSINT(p->field, p->x0, u[1], p->grid, traj, cost);
        SYSINT(p->field, p->x0, u[2], p->grid, other_traj, cost);
        Profile activity{};
        for (int k = 0; k < kIntervals; ++k) activity[k] = u[1][k] == 0.002 ? -1.0 : 0.0;
        Profile old_direction;
        for (int k = 0; k < kIntervals; ++k) old_direction[k] = 1e9 * (k % 7 - 3);

        Costates plain_costates;
        COSYINT(p->field, u[1], traj, p->grid, p->perturbation, plain_costates);
        Profile plain_direction = old_direction;
        double plain_msg = 1e18;
        GRADCOM(p->field, u[1], traj, plain_costates, p->grid, p->perturbation, plain_direction,
                plain_msg, p->upper, p->lower, activity);
        // GRADCOM on inputs the last COSYINT did not see.
        Profile plain_other = old_direction;
        double plain_other_msg = 0.0;
        GRADCOM(p->field, u[2], other_traj, plain_costates, p->grid, p->perturbation, plain_other,
                plain_other_msg, p->upper, p->lower, activity);

        for (const Config& c : configs()) {
            BatchedEngine engine(p->field, p->grid, p->perturbation, c.threads, c.width);
            Costates costates;
            engine.costates(u[1], traj, costates);
            EXPECT_TRUE(same_bits(costates, plain_costates)) << describe(day, c);
            Profile direction = old_direction;
            double msg = 1e18;
            engine.gradient(u[1], traj, costates, direction, msg, p->upper, p->lower, activity);
            EXPECT_TRUE(same_bits(direction, plain_direction)) << describe(day, c);
            EXPECT_TRUE(same_bits(msg, plain_msg)) << describe(day, c);

            Profile other = old_direction;
            double other_msg = 0.0;
            engine.gradient(u[2], other_traj, costates, other, other_msg, p->upper, p->lower,
                            activity);
            EXPECT_TRUE(same_bits(other, plain_other)) << describe(day, c);
            EXPECT_TRUE(same_bits(other_msg, plain_other_msg)) << describe(day, c);
        }
    }
}

TEST(Batched, PrefetchedCostatesAreThoseAskedFor) {
    // A prefetch runs while the caller simulates, and is dropped when the
    // costates asked for belong to other inputs.
    const std::unique_ptr<opt::Problem> problem = load_day(comparison_days()[0]);
    const opt::Problem& p = *problem;
    const std::vector<Profile> u = profiles();
    Trajectory traj_a, traj_b;
    double cost;
    SYSINT(p.field, p.x0, u[1], p.grid, traj_a, cost);
    SYSINT(p.field, p.x0, u[2], p.grid, traj_b, cost);
    Costates plain_a, plain_b;
    COSYINT(p.field, u[1], traj_a, p.grid, p.perturbation, plain_a);
    COSYINT(p.field, u[2], traj_b, p.grid, p.perturbation, plain_b);
    for (const int threads : {1, 2, 3}) {
        BatchedEngine engine(p.field, p.grid, p.perturbation, threads);
        Costates costates;
        engine.prefetch_costates(u[1], traj_a);
        Trajectory traj;
        const Profile* in = &u[3];
        Trajectory* out = &traj;
        engine.simulate(p.x0, {&in, 1}, {&out, 1}, {&cost, 1});
        engine.costates(u[1], traj_a, costates);
        EXPECT_TRUE(same_bits(costates, plain_a)) << threads << " threads";
        engine.prefetch_costates(u[1], traj_a);
        engine.costates(u[2], traj_b, costates);
        EXPECT_TRUE(same_bits(costates, plain_b)) << threads << " threads";
        engine.prefetch_costates(u[1], traj_a);  // still running when the engine goes
    }
}

TEST(ThreadPool, RunsEveryItemOnceOnTheThreadsItHas) {
    for (int threads : {1, 2, 3, 5}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (int items : {0, 1, 2, 7, 300, 3}) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(items));
            std::atomic<int> bad_thread{0};
            pool.run(items, [&](int item, int thread) {
                runs[static_cast<std::size_t>(item)].fetch_add(1);
                if (thread < 0 || thread >= threads) bad_thread.fetch_add(1);
            });
            for (int i = 0; i < items; ++i) {
                EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1)
                    << threads << " threads, item " << i << " of " << items;
            }
            EXPECT_EQ(bad_thread.load(), 0);
        }
    }
}

TEST(ThreadPool, StartedJobsEndAtFinishOrAtTheNextJob) {
    for (int threads : {1, 2, 3}) {
        ThreadPool pool(threads);
        std::vector<std::atomic<int>> runs(100);
        auto count = [&](int item, int) { runs[static_cast<std::size_t>(item)].fetch_add(1); };
        pool.start(100, count);
        pool.finish();
        pool.finish();  // nothing open: no effect
        pool.start(100, count);
        pool.run(100, count);    // finishes the started job first
        pool.start(100, count);  // left to the destructor
        pool.finish();
        for (const auto& r : runs) EXPECT_EQ(r.load(), 4) << threads << " threads";
    }
}

TEST(ThreadPool, ThreadsShareNothingButTheirOwnSlots) {
    // Each thread index is used by one thread at a time: per-thread scratch
    // needs no lock.
    ThreadPool pool(3);
    std::vector<int> per_thread(3, 0);
    for (int job = 0; job < 20; ++job) {
        pool.run(50, [&](int, int thread) { ++per_thread[static_cast<std::size_t>(thread)]; });
    }
    int sum = 0;
    for (int t : per_thread) sum += t;
    EXPECT_EQ(sum, 20 * 50);
}

}  // namespace
