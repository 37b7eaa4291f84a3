// The forecast of the inputs a plan sees: extinp.txt, its table over the
// horizon, and its correction by the measurement.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "files/settings.hpp"
#include "vantra-control/measurement.hpp"

namespace control {

// How far a plan looks ahead, s.
inline constexpr double kHorizon = engine::kIntervals * settings::kIntervalLength;

struct ForecastRow {
    double time, irradiance, ambient, inlet;
};

// extinp.txt as a forecast service writes it. False with the reason in
// `error` for a file that cannot be used: missing, empty, a last line
// without its line end (half-written), a row of fewer than 4 numbers, a
// value that is not a finite number, times not increasing.
bool read_forecast(const std::string& path, std::vector<ForecastRow>& rows, std::string& error);

enum class InputSource { forecast, persistence };

// The external input table of a plan starting at `now`: a row at `now`
// (interpolated), then the forecast's rows after it up to the first at or
// past the horizon's end, at most 1030. Where the forecast does not reach
// `now`, the `measured` inputs held. Rows are added past the last, holding
// it, to make the 3 that a plan needs.
InputSource horizon_table(std::span<const ForecastRow> forecast, double now, const Inputs& measured,
                          engine::Field& field);

// How fast the correction of the forecast by the measurement fades, s: the
// 1/e time of the difference (README, "The forecast corrected by the
// measurement").
inline constexpr double kForecastFade = 300.0;

// Corrects the table of horizon_table by the inputs `measured` at
// `measured_at`: the irradiance by the ratio of measured to forecast (by
// their difference where the forecast is under 50 W/m2), ambient and inlet
// by the difference, each fading as exp(-(t - measured_at) / fade). Rows are
// added where the fade would otherwise fall between two forecast rows.
void correct_by_measurement(engine::Field& field, const Inputs& measured, double measured_at,
                            double fade);

// The forecast's irradiance at `t`, linear between its rows; NaN where it
// does not reach.
double forecast_irradiance(std::span<const ForecastRow> forecast, double t);

// How far, W/m2, the forecast's irradiance may differ from the sensor's,
// and for how long, s, before the forecast is taken for wrong (a cloud's
// edge moves the sensor by less than the first, a front that no forecast
// saw lasts longer than the second).
inline constexpr double kForecastBeyondReason = 300.0;
inline constexpr double kForecastDoubtAfter = 180.0;

// Whether the forecast disagrees with the sensor: it changes its mind only
// once every sample for kForecastDoubtAfter has said the other, so that
// neither a passing cloud nor one sample flags it or clears it.
class ForecastDoubt {
  public:
    // A sample at `t`: the forecast's irradiance then and the sensor's.
    // True when the flag changed. A forecast that does not reach `t` tells
    // nothing.
    bool compare(double t, double forecast, double measured);
    bool disagrees() const { return disagrees_; }

  private:
    bool disagrees_ = false;
    std::optional<double> since_;  // the first sample that said the other
};

}  // namespace control
