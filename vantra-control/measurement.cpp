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
    return kInputs[c];
}

bool inside(double v, const Range& r) {
    return std::isfinite(v) && v >= r.lo && v <= r.hi;
}

Plausible plausible(const Measurement& m) {
    return {inside(m.flow, kFlow), inside(m.outlet, kOutlet), inside(m.irradiance, kInputs[0]),
            inside(m.ambient, kInputs[1]), inside(m.inlet, kInputs[2])};
}

std::optional<double> safe_setpoint(double flow) {
    if (!std::isfinite(flow)) return std::nullopt;
    return std::clamp(flow, settings::kLowerFlow, settings::kUpperFlow);
}

}  // namespace control
