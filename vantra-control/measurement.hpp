// What a reading of the loop may be, and the setpoint that may go out.
#pragma once

#include <array>
#include <optional>

#include <span>

#include "estimator/estimator.hpp"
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

// The irradiance sensor's readings smoothed as far as their own scatter
// asks. The scatter of one reading is told by the differences of successive
// ones (their median: a cloud's edges are few of them); below
// kQuietSensor the readings pass unchanged. A noisy sensor is averaged over
// the readings since the last edge, as many as bring its scatter down to
// kSunFilterTarget; a reading further than kSunEdge scatters from that
// average is an edge, and the average starts again from it, so that a
// cloud's edge is not slowed.
class SunFilter {
  public:
    static constexpr double kQuietSensor = 10.0;      // W/m2
    static constexpr double kSunFilterTarget = 15.0;  // W/m2
    static constexpr double kSunEdge = 4.0;           // scatters
    static constexpr int kKept = 30;                  // readings
    // Readings further apart than this, s, start again (an outage).
    static constexpr double kLongestGap = 60.0;

    // A reading at `t`; its smoothed value.
    double add(double t, double irradiance);
    // The smoothed value of the last reading, when the sensor is noisy
    // enough to be smoothed; nothing for a quiet one.
    std::optional<double> smoothed() const;
    double scatter() const { return scatter_; }

  private:
    std::array<double, kKept> readings_{};  // the last, oldest first from head_
    int count_ = 0, head_ = 0;
    int since_edge_ = 0;  // readings of the average
    double last_time_ = 0.0, scatter_ = 0.0, value_ = 0.0;
    bool smoothing_ = false;
};

// The irradiance of log rows as a SunFilter run over them in order gives it,
// for the fit: a noisy sensor's readings would otherwise move the state
// estimated by a degree from one period to the next. A quiet sensor's stay
// as they are.
void smooth_sun(std::span<estimator::LogRow> rows);

// The last check before a setpoint goes out: a finite flow clipped to the
// schedule's bounds [0.002, 0.012]; nothing for anything else. The register
// then carries the raw value nearest it that the PLC decodes within the
// bounds (fieldbus::encode_within, refused at start for a map with none near
// either bound), so what the PLC reads is within them too.
std::optional<double> safe_setpoint(double flow);

}  // namespace control
