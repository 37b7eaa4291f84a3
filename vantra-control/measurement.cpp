/*
 * Screens the loop's readings against fixed ranges, evens out a noisy irradiance sensor and bounds
 * the outgoing flow. The range and setpoint checks keep no state. SunFilter does: readings must
 * reach add() in time order, and smoothed() reports on the latest one.
 */
#include "vantra-control/measurement.hpp"

#include <algorithm>
#include <cmath>

#include "files/settings.hpp"

namespace control {

namespace {

// The flow: a tenth of the schedule's lower bound to ten times its upper.
constexpr Range kFlow{settings::kLowerFlow / 10.0, settings::kUpperFlow * 10.0, "flow", "m3/s"};
constexpr Range kOutlet{-50.0, 450.0, "outlet", "degC"};
constexpr Range kInputs[model::kInputs] = {{-50.0, 1600.0, "irradiance", "W/m2"},
                                           {-60.0, 450.0, "ambient", "degC"},
                                           {-60.0, 450.0, "inlet", "degC"}};

}  // namespace

const Range& input_range(int c) {
    // Unchecked index: `c` must lie in 0 to model::kInputs - 1.
    return kInputs[c];
}

bool inside(double v, const Range& r) {
    return std::isfinite(v) && v >= r.lo && v <= r.hi;
}

Plausible plausible(const Measurement& m) {
    return {inside(m.flow, kFlow), inside(m.outlet, kOutlet), inside(m.irradiance, kInputs[0]),
            inside(m.ambient, kInputs[1]), inside(m.inlet, kInputs[2])};
}

double SunFilter::add(double t, double irradiance) {
    // A repeated, backward or NaN time also restarts the filter; head_ may stay, since indices are
    // relative to it.
    if (count_ > 0 && !(t > last_time_ && t - last_time_ <= kLongestGap)) {
        count_ = 0;
        since_edge_ = 0;
    }
    last_time_ = t;
    const int n = std::min(count_, kKept);
    const auto at = [&](int k) { return readings_[(head_ + k) % kKept]; };  // k: 0 the oldest
    std::array<double, kKept> steps{};
    int m = 0;
    for (int k = 1; k < n; ++k) steps[m++] = std::fabs(at(k) - at(k - 1));
    if (n > 0) steps[m++] = std::fabs(irradiance - at(n - 1));
    // Too few differences tell no scatter: as a quiet sensor.
    scatter_ = 0.0;
    // Five differences need six readings in a row. For normal noise the median difference is
    // 0.6745 * sqrt(2) scatters, so a median of 19.1 gives about 20 W/m2.
    if (m >= 5) {
        std::nth_element(steps.begin(), steps.begin() + m / 2, steps.begin() + m);
        scatter_ = steps[m / 2] / (0.6745 * std::sqrt(2.0));
    }
    // Kept, the oldest dropped when full.
    if (count_ < kKept) {
        readings_[(head_ + count_) % kKept] = irradiance;
        ++count_;
    } else {
        readings_[head_] = irradiance;
        head_ = (head_ + 1) % kKept;
    }
    smoothing_ = scatter_ >= kQuietSensor;
    if (!smoothing_ || since_edge_ == 0 || std::fabs(irradiance - value_) > kSunEdge * scatter_) {
        since_edge_ = 1;
        value_ = irradiance;
        return value_;
    }
    // Averaging n readings divides scatter by sqrt(n): a scatter of 30 against the target of 15
    // wants 4.
    const double wanted = std::ceil((scatter_ / kSunFilterTarget) * (scatter_ / kSunFilterTarget));
    since_edge_ = std::min({since_edge_ + 1, count_, static_cast<int>(std::min(wanted, 30.0))});
    double sum = 0.0;
    const int all = std::min(count_, kKept);
    // The newest since_edge_ readings, the current one included, as it is already stored.
    for (int k = all - since_edge_; k < all; ++k) sum += at(k);
    value_ = sum / static_cast<double>(since_edge_);
    return value_;
}

std::optional<double> SunFilter::smoothed() const {
    if (!smoothing_ || count_ == 0) return std::nullopt;
    return value_;
}

void smooth_sun(std::span<estimator::LogRow> rows) {
    SunFilter filter;
    for (estimator::LogRow& r : rows) {
        // Skipped before add(), as one NaN would spoil later differences and averages.
        if (!std::isfinite(r.irradiance)) continue;
        const double v = filter.add(r.time, r.irradiance);
        if (filter.smoothed()) r.irradiance = v;
    }
}

std::optional<double> safe_setpoint(double flow) {
    // Clamping alone would let NaN through and turn an infinity into a bound.
    if (!std::isfinite(flow)) return std::nullopt;
    return std::clamp(flow, settings::kLowerFlow, settings::kUpperFlow);
}

}  // namespace control
