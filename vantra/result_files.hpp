// The result files of vantra: sizes.dat, vantra.dat and time.dat.
#pragma once

#include <string>

#include "engine/engine.hpp"
#include "files/fatal_error.hpp"
#include "files/replace_file.hpp"

namespace settings {

inline constexpr const char kProgressLogName[] = "time.dat            ";
inline constexpr const char kProfileFileName[] = "vantra.dat          ";

}  // namespace settings

namespace report {

// Each writes its file whole; a device or FIFO at its name is written into
// through `streams`, which keeps it open for the run.

// Writes sizes.dat: the problem sizes, step, perturbation vector and bounds.
void write_sizes(double integration_step, const engine::Perturbation& perturbation, double lower,
                 double upper, KeptStreams& streams);

// Writes the control profile file: 181 blocks of time, control and 32 temperatures.
void SAVSOL(const engine::Profile& profile, const engine::Trajectory& traj,
            const engine::TimeGrid& grid, const char* name20, KeptStreams& streams);

// Adds the line of `iteration` to time.dat behind the lines of the earlier
// iterations, which are read back from the file.
void update_progress_log(int iteration, double elapsed, double cost, KeptStreams& streams);
// One line of time.dat, CR LF included.
std::string progress_log_line(int iteration, double elapsed, double cost);

}  // namespace report
