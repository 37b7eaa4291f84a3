// Control update, line searches and step scaling of the optimizer.
#pragma once

#include <span>

#include "engine/engine.hpp"

namespace opt {

using engine::Profile;

// Costs of candidate step lengths along the current direction, each judged
// by a full forward simulation. Candidates are independent: an
// implementation may evaluate a batch at once, in any order.
class StepCosts {
  public:
    virtual ~StepCosts() = default;
    virtual void costs(std::span<const double> steps, std::span<double> out) = 0;
    // How many steps cost about as much as one; a search may then try
    // candidates it might not need.
    virtual int batch_hint() const { return 1; }
    double cost(double step) {
        double c;
        costs({&step, 1}, {&c, 1});
        return c;
    }
};

// destination = profile - step*direction, clipped to the bounds unless they are equal.
void CONIMP(const Profile& profile, double step, const Profile& direction, Profile& destination,
            double upper, double lower);

// Local search: walks by `factor` from `step` while the cost does not rise.
void LOCLINE(StepCosts& eval, double factor, int pass_limit, double& step);

// The candidates of a geometric scan in their order: `upper_end`, then each
// the one before over `ratio`, down to the first one <= `lower_end`.
class ScanCandidates {
  public:
    ScanCandidates(double ratio, double upper_end, double lower_end)
        : ratio_(ratio), lower_end_(lower_end), candidate_(upper_end) {}
    // The next ones, out.size() at the most; 0 once all are out.
    int fill(std::span<double> out);

  private:
    double ratio_, lower_end_, candidate_;
    bool first_ = true;
};

// Geometric scan from `upper_end` down to the first candidate <= `lower_end`;
// the best (strictly lowest, earliest on ties) candidate.
void GLOBLINE(StepCosts& eval, double ratio, double upper_end, double lower_end, double& step);

// GLOBLINE over one decade either side of `step`, ratio 10^(1/6).
void refinement_scan(StepCosts& eval, double& step);
ScanCandidates refinement_candidates(double step);

void MAXIM(const double* matrix, int rows, int columns, double* result);
void MINIM(const double* matrix, int rows, int columns, double* result);
void WEIGIMP(const Profile& profile, double upper, double lower, Profile& activity);

struct ScanEnds {
    double floor, head;
};
// Ends of the wide scan from the size of the direction.
ScanEnds wide_scan_ends(const Profile& direction);
// Coarse scan by factors of 10 between those ends, then the refinement scan.
void wide_scan(StepCosts& eval, const Profile& direction, ScanEnds& ends, double& step);
ScanCandidates coarse_candidates(const ScanEnds& ends);

}  // namespace opt
