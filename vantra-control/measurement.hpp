// What a reading of the loop may be, and the setpoint that may go out.
#pragma once

#include <array>
#include <optional>

#include "model/field_model.hpp"

namespace control {

using Parameters = std::array<double, model::kParameters>;
using Inputs = std::array<double, model::kInputs>;  // irradiance, ambient, inlet

// One reading of the loop, as the PLC gives it.
struct Measurement {
    double clock, flow, outlet, irradiance, ambient, inlet;
};

// Which readings are usable: finite and within what a loop can show.
struct Plausible {
    bool flow, outlet, irradiance, ambient, inlet;
};
Plausible plausible(const Measurement& m);

// What a loop can show, measured or forecast; beyond it a reading is a fault
// of the sensor, the map or the service.
struct Range {
    double lo, hi;
    const char* name;
    const char* unit;
};
// The range of input `c` (irradiance, ambient, inlet).
const Range& input_range(int c);
// Finite and within `r`.
bool inside(double v, const Range& r);

// The last check before a setpoint goes out: a finite flow clipped to the
// schedule's bounds [0.002, 0.012]; nothing for anything else. The register
// then carries the raw value nearest it that the PLC decodes within the
// bounds (fieldbus::encode_within, refused at start for a map with none near
// either bound), so what the PLC reads is within them too.
std::optional<double> safe_setpoint(double flow);

}  // namespace control
