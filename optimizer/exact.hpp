// The exact mode of vantra: SYSINT's cost minimised over the flow box by a
// bounded quasi-Newton method on the exact gradient.
#pragma once

#include "optimizer/vantra.hpp"

namespace opt {

// Runs from `initial` to convergence with the same console table and result
// files as the classic run.
void run_exact(const Problem& problem, const Profile& initial);

}  // namespace opt
