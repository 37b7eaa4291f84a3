#include "methods/line_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "files/start_up.hpp"
#include "methods/method_settings.hpp"

namespace opt {

void CONIMP(const Profile& profile, double step, const Profile& direction, Profile& destination,
            double upper, double lower) {
    for (int k = 0; k < engine::kIntervals; ++k) {
        destination[k] = clip_flow(profile[k] - step * direction[k], upper, lower);
    }
}

namespace {

constexpr int kBatch = 16;  // candidates asked for at once, at the most

// One of LOCLINE's two ladders: from its first value on, each candidate is
// the previous one times (up) or over (down) the factor, computed exactly
// as the walk computes it. Costs come ahead of the walk in batches.
class Ladder {
  public:
    Ladder(double before_first, double factor, bool up)
        : last_(before_first), factor_(factor), up_(up) {}

    double next_value() {
        last_ = up_ ? last_ * factor_ : last_ / factor_;
        return last_;
    }
    void push(double value, double cost) { ready_[count_++] = {value, cost}; }
    bool empty() const { return taken_ == count_; }
    // The next candidate of the walk: value and cost.
    std::pair<double, double> take(StepCosts& eval) {
        if (empty()) {
            std::array<double, kBatch> values, costs;
            const int n = std::clamp(eval.batch_hint(), 1, kBatch);
            for (int i = 0; i < n; ++i) values[i] = next_value();
            eval.costs({values.data(), static_cast<std::size_t>(n)},
                       {costs.data(), static_cast<std::size_t>(n)});
            taken_ = count_ = 0;
            for (int i = 0; i < n; ++i) push(values[i], costs[i]);
        }
        const Entry e = ready_[taken_++];
        return {e.value, e.cost};
    }

  private:
    struct Entry {
        double value, cost;
    };
    double last_;
    double factor_;
    bool up_;
    std::array<Entry, kBatch> ready_;
    int count_ = 0, taken_ = 0;
};

}  // namespace

void LOCLINE(StepCosts& eval, double factor, int pass_limit, double& step) {
    // The candidates do not depend on the costs: the start, one factor up,
    // then a ladder up from there or one down from the step back, (a*F)/F.
    // The first batch holds the start, the raised step and the first rungs
    // of both ladders as far as they come cheap; the walk then reads the
    // costs in its own order.
    const double start = step;
    const double raised = start * factor;
    Ladder up_ladder(raised, factor, true);
    Ladder down_ladder(raised / factor, factor, false);
    std::array<double, kBatch> values, costs;
    const int n = std::clamp(eval.batch_hint(), 2, kBatch);
    values[0] = start;
    values[1] = raised;
    for (int i = 2; i < n; ++i) {
        values[i] = i % 2 == 0 ? up_ladder.next_value() : down_ladder.next_value();
    }
    eval.costs({values.data(), static_cast<std::size_t>(n)},
               {costs.data(), static_cast<std::size_t>(n)});
    for (int i = 2; i < n; ++i) (i % 2 == 0 ? up_ladder : down_ladder).push(values[i], costs[i]);

    double best = costs[0];
    const bool up = costs[1] < best;
    if (up) best = costs[1];
    Ladder& ladder = up ? up_ladder : down_ladder;
    double a;
    for (int pass = 1;; ++pass) {
        const auto [value, cost] = ladder.take(eval);
        a = value;
        if (cost > best || pass > pass_limit) {
            a = up ? a / factor : a * factor;
            break;
        }
        best = cost;
    }
    step = a;
}

int ScanCandidates::fill(std::span<double> out) {
    std::size_t count = 0;
    if (first_ && !out.empty()) {
        out[count++] = candidate_;
        first_ = false;
    }
    while (count < out.size() && candidate_ > lower_end_) {
        candidate_ = candidate_ / ratio_;
        out[count++] = candidate_;
    }
    return static_cast<int>(count);
}

void GLOBLINE(StepCosts& eval, double ratio, double upper_end, double lower_end, double& step) {
    // Candidates do not depend on costs: evaluate them in batches, then pick
    // exactly as a one-by-one scan would.
    std::array<double, kBatch> candidates;
    std::array<double, kBatch> costs;
    ScanCandidates scan(ratio, upper_end, lower_end);
    step = upper_end;
    double best = 0.0;
    bool first = true;
    for (int count; (count = scan.fill(candidates)) > 0;) {
        eval.costs({candidates.data(), static_cast<std::size_t>(count)},
                   {costs.data(), static_cast<std::size_t>(count)});
        int i = 0;
        if (first) {
            best = costs[0];
            first = false;
            i = 1;
        }
        for (; i < count; ++i) {
            if (costs[i] < best) {
                best = costs[i];
                step = candidates[i];
            }
        }
    }
}

namespace {
double refinement_ratio() {
    return std::pow(settings::kStepFactor,
                    settings::kRefinementSpan / settings::kRefinementDivisions);
}
}  // namespace

void refinement_scan(StepCosts& eval, double& step) {
    const double upper_end = step * settings::kStepFactor;
    const double lower_end = step / settings::kStepFactor;
    GLOBLINE(eval, refinement_ratio(), upper_end, lower_end, step);
}

ScanCandidates refinement_candidates(double step) {
    return {refinement_ratio(), step * settings::kStepFactor, step / settings::kStepFactor};
}

void MAXIM(const double* matrix, int rows, int columns, double* result) {
    for (int j = 0; j < columns; ++j) result[j] = -1e30;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            const double v = std::fabs(matrix[static_cast<std::size_t>(j) * rows + i]);
            if (v >= result[j]) result[j] = v;
        }
    }
}

void MINIM(const double* matrix, int rows, int columns, double* result) {
    for (int j = 0; j < columns; ++j) result[j] = 1e30;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            const double v = std::fabs(matrix[static_cast<std::size_t>(j) * rows + i]);
            if (v <= result[j]) result[j] = v;
        }
    }
}

void WEIGIMP(const Profile& profile, double upper, double lower, Profile& activity) {
    for (int k = 0; k < engine::kIntervals; ++k) {
        if (profile[k] >= upper) {
            activity[k] = 1.0;
        } else if (profile[k] <= lower) {
            activity[k] = -1.0;
        } else {
            activity[k] = 0.0;
        }
    }
}

ScanEnds wide_scan_ends(const Profile& direction) {
    using namespace settings;
    double m;
    MAXIM(direction.data(), engine::kIntervals, 1, &m);
    double t = m > kDirectionFloor ? m : kDirectionFloor;
    double floor = kFlowChangeScale / t;
    floor = floor * kScanFloorFactor;
    double n;
    MINIM(direction.data(), engine::kIntervals, 1, &n);
    t = n > kDirectionFloor ? n : kDirectionFloor;
    double head = kFlowChangeScale / t;
    const double widest = kScanSpanLimit * floor;
    const double doubled = kRefinementSpan * head;
    head = doubled <= widest ? doubled : widest;
    return {floor, head};
}

void wide_scan(StepCosts& eval, const Profile& direction, ScanEnds& ends, double& step) {
    ends = wide_scan_ends(direction);
    GLOBLINE(eval, settings::kStepFactor, ends.head, ends.floor, step);
    refinement_scan(eval, step);
}

ScanCandidates coarse_candidates(const ScanEnds& ends) {
    return {settings::kStepFactor, ends.head, ends.floor};
}

}  // namespace opt
