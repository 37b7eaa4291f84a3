// Input days for comparing the fast engine with the plain one: the bundled
// example and variants of it that reach the engine's harder corners.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vantra/vantra.hpp"

namespace testing_support {

struct Day {
    std::string name;
    std::string pv;      // pv.txt
    std::string extinp;  // extinp.txt
};

// The example; its table started at 37800.3, and at 3.37 with a clock
// offset that puts the sun up (there the integrator's reached time drifts
// from the grid in the first interval); a Chebyshev block; a day whose best
// flow sits on both bounds.
std::vector<Day> comparison_days();

// Profiles a run meets: the initial one, both bounds side by side, a
// changing flow, and flows outside the bounds as the control perturbation
// makes them.
std::vector<engine::Profile> profiles();

void write_day(const Day& day, const std::filesystem::path& dir);

// The problem of a day, read through the program's own start-up.
std::unique_ptr<opt::Problem> load_day(const Day& day);

}  // namespace testing_support
