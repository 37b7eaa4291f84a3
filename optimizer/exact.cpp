#include "optimizer/exact.hpp"

#include "optimizer/reports.hpp"

namespace opt {

void run_exact(const Problem& /*problem*/, const Profile& /*initial*/) {
    throw report::FatalError("--exact: not built yet");
}

}  // namespace opt
