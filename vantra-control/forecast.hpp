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

// The forecast's error as a share of the sun, learned from the samples of
// the last kLearnWindow: the sun the sensor read over the sun forecast, and
// how sure the samples make it (0: not at all, 1: every sample of a whole
// window says it).
struct ForecastError {
    double share = 1.0;      // the median ratio of sensor to forecast
    double certainty = 0.0;  // 0 to 1
    // The share the horizon is planned on beyond the measurement's fade.
    double carried() const { return 1.0 + (share - 1.0) * certainty; }
};

// How far back the samples tell the forecast's error, s, and how many of
// the last make the samples that must still show it. A passing cloud (7
// minutes at most on the scenario days) is shorter than half the window, so
// that the median does not take it for the forecast's error; haze and a
// wrong forecast last longer. On the haze day of the scenario library (30
// minutes of 20 % less sun) 20 minutes held 0.18 to 0.19 degC off, 15
// minutes 0.17 to 0.18 (perfect knowledge 0.09, 0.34 without learning).
inline constexpr double kLearnWindow = 900.0;
inline constexpr double kLearnRecent = 180.0;

struct SunSample {
    double time, irradiance;
};

// The sensor's irradiance over the last kLearnWindow: longer than the log a
// period's fit keeps in memory.
class SunRecord {
  public:
    void add(double time, double irradiance);
    std::span<const SunSample> samples() const { return samples_; }

  private:
    std::vector<SunSample> samples_;
};

// The error of `forecast` shown by the sensor's irradiance in `samples` up
// to `now`: the median of the ratios over the window, believed as far as
// the samples agree on it (within their scatter) and the last kLearnRecent
// still show it; a cloud or the error's end lets it go.
ForecastError learn_forecast_error(std::span<const ForecastRow> forecast,
                                   std::span<const SunSample> samples, double now);

// Corrects the table of horizon_table by the inputs `measured` at
// `measured_at`: the irradiance by the ratio of measured to forecast (by
// their difference where the forecast is under 50 W/m2), ambient and inlet
// by the difference, each fading as exp(-(t - measured_at) / fade). Rows are
// added where the fade would otherwise fall between two forecast rows. The
// irradiance's ratio fades to `carried` (the forecast's learned error), not
// to the forecast itself.
void correct_by_measurement(engine::Field& field, const Inputs& measured, double measured_at,
                            double fade, double carried = 1.0);

// The forecast's irradiance at `t`, linear between its rows; NaN where it
// does not reach.
double forecast_irradiance(std::span<const ForecastRow> forecast, double t);

// How far, W/m2, the forecast's irradiance may differ from the sensor's,
// and for how long, s, before the forecast is taken for wrong (a cloud's
// edge moves the sensor by less than the first, a front that no forecast
// saw lasts longer than the second).
inline constexpr double kForecastBeyondReason = 300.0;
inline constexpr double kForecastDoubtAfter = 180.0;
// A sensor under the forecast is a cloud's shadow until it has lasted longer
// than clouds do, s: on a day of broken clouds a third of the periods held a
// shadow's sun over the whole horizon after 180 s (forecast-disagrees), and
// planned three hours of cloud.
inline constexpr double kForecastShadowDoubtAfter = 1200.0;

// Whether the forecast disagrees with the sensor: it changes its mind only
// once every sample for kForecastDoubtAfter has said the other, so that
// neither a passing cloud nor one sample flags it or clears it; for
// kForecastShadowDoubtAfter when a sample of them read less sun than the
// forecast (a cloud's shadow, no sign of a wrong forecast).
class ForecastDoubt {
  public:
    // A sample at `t`: the forecast's irradiance then and the sensor's.
    // True when the flag changed. A forecast that does not reach `t` tells
    // nothing.
    bool compare(double t, double forecast, double measured);
    bool disagrees() const { return disagrees_; }
    // How long the samples had to say so, s, for the flag that changed last.
    double lasted() const { return shadow_ ? kForecastShadowDoubtAfter : kForecastDoubtAfter; }

  private:
    bool disagrees_ = false;
    std::optional<double> since_;  // the first sample that said the other
    bool shadow_ = false;          // one of them read under the forecast
};

}  // namespace control
