// The vantra program: start-up with its console messages, the classic and
// the exact run with the progress table and the result files.
#pragma once

#include "files/start_up.hpp"
#include "methods/classic.hpp"
#include "vantra/options.hpp"

namespace opt {

// Reads pv.txt and extinp.txt from the working directory (a missing one is
// created empty) and sets up the problem, its messages on the console. An
// input error throws StartUpStopped after its console line.
bool start_up(Problem& problem);

// Local wall-clock time of day in seconds, 0.01 s resolution.
void CLOCKSEC(double& T);
// end - start, across midnight too.
double elapsed_seconds(double start, double end);

// The classic run from the initial profile with the program's reports:
// sizes.dat, the progress table, vantra.dat and time.dat after every
// iteration, and the computation time. False when it stopped on a cost or
// gradient that is not a finite number, after its stop line; the result
// files then hold the last iteration that had neither.
bool run(const Problem& problem, Backend& backend, const Profile& initial);

// The exact run from `initial` to convergence with the same console table
// and result files as the classic run. False when it stopped on a cost that
// is not a finite number (the console says so).
bool run_exact(const Problem& problem, const Profile& initial);

// The whole program once its command line is read. Returns the exit status.
int VANTRA(const Options& options);

}  // namespace opt
