/*
 * Reads the forecast of a plan's inputs, lays it out as the plan's input table and weighs it
 * against the sensor. Rows that read_forecast accepts go to horizon_table, which fills `field.EXT`
 * from `now` on; correct_by_measurement then rewrites that same table in place, so it has to run
 * second. The share its irradiance fades to can be learned by learn_forecast_error from the
 * samples a SunRecord holds. ForecastDoubt stands apart from the table: it carries a flag from
 * sample to sample and turns it only after a lasting contradiction.
 */
#include "vantra-control/forecast.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "files/reader.hpp"
#include "files/warm_start.hpp"
#include "vantra-control/text.hpp"

namespace control {

namespace {

// A day of a forecast at one row a second is far more than any service
// writes; bounds what a wrong file can take.
constexpr long kMostForecastBytes = 16L << 20;

}  // namespace

// The text is parsed from memory, so the check for a half-written end and the parse see the same
// bytes. On false, `rows` can still hold the rows before the fault and must not be used.
bool read_forecast(const std::string& path, std::vector<ForecastRow>& rows, std::string& error) {
    rows.clear();
    std::string text;
    if (!opt::read_file_text(path, 0, kMostForecastBytes, text, error)) {
        error = path + ": " + error;
        return false;
    }
    if (text.empty()) {
        error = path + ": empty";
        return false;
    }
    if (text.back() != '\n') {
        error = path + ": the last line has no line end (half-written)";
        return false;
    }
    MemoryFile file(text);
    input::FreeFormatReader reader(file.f);
    while (true) {
        double v[4];
        int got = 0;
        std::array<long, 4> lines{};
        const auto result = reader.read_record(v, got, lines);
        if (result == input::FreeFormatReader::Result::kEndOfFile) {
            // A file of 10 numbers gives two rows and ends here with `got` at 2.
            if (got > 0) {
                error = path + ": the last row holds " + std::to_string(got) +
                        " of 4 numbers (half-written)";
                return false;
            }
            break;
        }
        if (result != input::FreeFormatReader::Result::kOk) {
            error = result == input::FreeFormatReader::Result::kBadValue
                        ? input::not_a_number(path, reader)
                        : path + ": cannot read";
            return false;
        }
        for (int c = 0; c < 4; ++c) {
            if (!std::isfinite(v[c])) {
                error = path + ": line " + std::to_string(lines[c]) + ": " + shown(v[c]) +
                        " is not a finite number";
                return false;
            }
            // Column 0 is the time, so the inputs' ranges start at c - 1; the time itself is only
            // checked for being finite and increasing.
            const Range& r = input_range(c > 0 ? c - 1 : 0);
            if (c > 0 && !inside(v[c], r)) {
                error = path + ": line " + std::to_string(lines[c]) + ": " + r.name + " " +
                        shown(v[c]) + " is outside " + shown(r.lo) + " to " + shown(r.hi) + " " +
                        r.unit;
                return false;
            }
        }
        // The interpolations below divide by the difference of neighbouring times, which a
        // repeated time would make zero.
        if (!rows.empty() && !(v[0] > rows.back().time)) {
            error = path + ": line " + std::to_string(lines[0]) + ": the time " + shown(v[0]) +
                    " is not after the one before it";
            return false;
        }
        rows.push_back({v[0], v[1], v[2], v[3]});
    }
    if (rows.empty()) {
        error = path + ": no rows";
        return false;
    }
    return true;
}

InputSource horizon_table(std::span<const ForecastRow> forecast, double now, const Inputs& measured,
                          engine::Field& field) {
    std::vector<ForecastRow> table;
    InputSource source = InputSource::forecast;
    const double end = now + kHorizon;
    // A forecast that starts after `now` counts as not reaching it, yet its rows are still
    // appended below: only the row at `now` is then the measured one.
    if (forecast.empty() || forecast.back().time < now || forecast.front().time > now) {
        // Where the forecast does not reach now, the inputs measured last hold.
        source = InputSource::persistence;
        table.push_back({now, measured[0], measured[1], measured[2]});
    } else {
        // The forecast spans `now` here, so the search ends within the rows, and k is at least 1
        // wherever k - 1 is used. With rows at 0 and 600 s and `now` at 150 s, w is 0.25.
        std::size_t k = 0;
        while (forecast[k].time < now) ++k;
        if (forecast[k].time == now) {
            table.push_back(forecast[k]);
        } else {
            const ForecastRow& a = forecast[k - 1];
            const ForecastRow& b = forecast[k];
            const double w = (now - a.time) / (b.time - a.time);
            table.push_back({now, a.irradiance + w * (b.irradiance - a.irradiance),
                             a.ambient + w * (b.ambient - a.ambient),
                             a.inlet + w * (b.inlet - a.inlet)});
        }
    }
    for (const ForecastRow& r : forecast) {
        if (table.size() >= static_cast<std::size_t>(engine::kTableRows)) break;
        if (r.time <= table.back().time) continue;
        if (source == InputSource::persistence && r.time < now) continue;
        table.push_back(r);
        if (r.time >= end) break;
    }
    // Steps of half a horizon take a lone row at `now` to exactly now + kHorizon with its two
    // copies.
    while (table.size() < 3) {
        ForecastRow r = table.back();
        r.time += kHorizon / 2.0;
        table.push_back(r);
    }
    const std::size_t n = table.size();
    for (std::size_t r = 0; r < n; ++r) {
        // EXT holds one column of kTableRows entries after another: time, irradiance, ambient,
        // inlet. Entries past NEXT keep what they held.
        field.EXT[r] = table[r].time;
        field.EXT[engine::kTableRows + r] = table[r].irradiance;
        field.EXT[2 * engine::kTableRows + r] = table[r].ambient;
        field.EXT[3 * engine::kTableRows + r] = table[r].inlet;
    }
    field.NEXT = static_cast<int>(n);
    return source;
}

// Builds a finer time grid, interpolates the old table onto it in `rows`, and only then writes
// EXT. `value` reads the live table, so writing any earlier would feed corrected values back into
// the interpolation. An empty table, or a fade that is not above zero, leaves the field untouched.
void correct_by_measurement(engine::Field& field, const Inputs& measured, double measured_at,
                            double fade, double carried) {
    constexpr int kR = engine::kTableRows;
    const int n = field.NEXT;
    if (n < 1 || !(fade > 0.0)) return;
    const auto value = [&](int c, int r) { return field.EXT[c * kR + r]; };
    const double now = value(0, 0);
    // The fade drawn by rows of its own where the forecast's are sparser:
    // linear interpolation between them must not cut its curve short.
    std::vector<double> times;
    const double offsets[] = {0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};
    for (int r = 0; r < n; ++r) times.push_back(value(0, r));
    for (double k : offsets) {
        // With a fade of 300 s the added rows lie 75 to 1800 s after the first one. Times at or
        // past the last row are left out, so the table's span does not grow.
        const double t = now + k * fade;
        if (t < value(0, n - 1) && times.size() < static_cast<std::size_t>(kR)) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<std::array<double, model::kInputs>> rows(times.size());
    // The times are sorted, so j only moves forward: it is the last old row at or before times[r].
    int j = 0;
    for (std::size_t r = 0; r < times.size(); ++r) {
        while (j + 1 < n && value(0, j + 1) <= times[r]) ++j;
        for (int c = 0; c < model::kInputs; ++c) {
            const double a = value(c + 1, j);
            rows[r][c] = j + 1 < n
                             ? a + (times[r] - value(0, j)) / (value(0, j + 1) - value(0, j)) *
                                       (value(c + 1, j + 1) - a)
                             : a;
        }
    }
    // The irradiance a cloud cuts by a share; temperatures are off by degrees.
    const std::array<double, model::kInputs> first = rows.front();
    // A ratio to a sun near zero would be huge and then scale the whole table, hence the
    // difference at low sun.
    const bool ratio = first[0] > 50.0;
    const double share = ratio ? std::clamp(measured[0] / first[0], 0.0, 2.0) : 0.0;
    for (std::size_t r = 0; r < times.size(); ++r) {
        const double w = std::exp(-std::max(0.0, times[r] - measured_at) / fade);
        if (ratio) {
            // With 400 measured against 800 forecast and `carried` at 1, the factor is 0.5 at
            // `measured_at` and 1 - 0.5 * 0.37 = 0.82 one fade later. With `carried` at 0.9 it
            // tends to 0.9 instead of 1.
            rows[r][0] *= carried + (share - carried) * w;
        } else {
            rows[r][0] += (measured[0] - first[0]) * w;
        }
        for (int c = 1; c < model::kInputs; ++c) rows[r][c] += (measured[c] - first[c]) * w;
        field.EXT[r] = times[r];
        for (int c = 0; c < model::kInputs; ++c) field.EXT[(c + 1) * kR + r] = rows[r][c];
    }
    field.NEXT = static_cast<int>(times.size());
}

namespace {

// Below this forecast sun a ratio says little: morning and evening.
constexpr double kLearnFromSun = 200.0;  // W/m2
// At least this much of the window must hold samples, s.
constexpr double kLeastLearnt = 300.0;
// How far, as a share, the samples may scatter about the median and still
// say the same; widened to three times a noisy sensor's own scatter.
constexpr double kShareAgrees = 0.04;
// The share of the samples agreeing that makes the error uncertain, and sure.
constexpr double kFewAgree = 0.3, kMostAgree = 0.6;

// Takes a copy because nth_element reorders it, and needs at least one value. For {4, 1, 3, 2}, h
// is 2, `upper` is 3 and the largest of the front part is 2, which gives 2.5.
double median(std::vector<double> v) {
    const std::size_t h = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
    const double upper = v[h];
    if (v.size() % 2 == 1) return upper;
    return 0.5 * (*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h)) + upper);
}

}  // namespace

// Keeps the samples in time order, which learn_forecast_error needs for its steps between
// successive ones. A sample exactly kLearnWindow old stays.
void SunRecord::add(double time, double irradiance) {
    // A clock gone back starts the record again.
    if (!samples_.empty() && time < samples_.back().time) samples_.clear();
    samples_.push_back({time, irradiance});
    std::size_t old = 0;
    while (old < samples_.size() && samples_[old].time < time - kLearnWindow) ++old;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(old));
}

// Both early returns leave the certainty at 0, so carried() is 1 there even when `share` has been
// set.
ForecastError learn_forecast_error(std::span<const ForecastRow> forecast,
                                   std::span<const SunSample> samples, double now) {
    ForecastError out;
    std::vector<double> ratios, recent, steps;
    double first = now;
    for (const SunSample& r : samples) {
        if (r.time < now - kLearnWindow || r.time > now || !std::isfinite(r.irradiance)) continue;
        const double f = forecast_irradiance(forecast, r.time);
        // The negated test also drops the NaN that stands for a time the forecast does not reach.
        if (!(f >= kLearnFromSun)) continue;
        const double q = r.irradiance / f;
        if (!ratios.empty()) steps.push_back(std::fabs(q - ratios.back()));
        ratios.push_back(q);
        if (r.time >= now - kLearnRecent) recent.push_back(q);
        first = std::min(first, r.time);
    }
    // `first` is still `now` when no sample qualified, so an empty window ends here, before median
    // is called on nothing.
    if (now - first < kLeastLearnt || recent.size() < 3 || steps.empty()) return out;
    const double m = median(ratios);
    // The scatter of one sample from the differences of successive ones:
    // a cloud's edges are few of them.
    const double scatter = median(steps) / (0.6745 * std::sqrt(2.0));
    // For normal noise the median step is 0.6745 * sqrt(2) times the deviation, so a median step
    // of 0.02 means a scatter of 0.021. The median of many recent samples is steadier than one
    // sample, hence the root of their number.
    const double within = std::max(kShareAgrees, 3.0 * scatter / std::sqrt(recent.size()));
    out.share = m;
    if (std::fabs(median(recent) - m) > within) return out;
    const double band = std::max(kShareAgrees, 3.0 * scatter);
    // If 45 % agree, the first factor below is 0.5; samples reaching back 600 s of the 900 s
    // window make it 0.33. A share of 0.8 then gives a carried() of 0.93.
    const double agree =
        static_cast<double>(std::count_if(ratios.begin(), ratios.end(),
                                          [&](double q) { return std::fabs(q - m) <= band; })) /
        static_cast<double>(ratios.size());
    // Sure once the samples that agree cover most of the window: those
    // under a passing cloud, a third of it, leave the rest's word standing.
    out.certainty = std::clamp((agree - kFewAgree) / (kMostAgree - kFewAgree), 0.0, 1.0) *
                    std::min(1.0, (now - first) / kLearnWindow);
    return out;
}

// Outside its rows the forecast is NaN, not held, so that callers can tell a missing forecast from
// a dark sky.
double forecast_irradiance(std::span<const ForecastRow> forecast, double t) {
    if (forecast.empty() || !(t >= forecast.front().time) || t > forecast.back().time) {
        return std::nan("");
    }
    std::size_t k = 0;
    while (forecast[k].time < t) ++k;
    if (forecast[k].time == t) return forecast[k].irradiance;
    const ForecastRow& a = forecast[k - 1];
    const ForecastRow& b = forecast[k];
    return a.irradiance + (t - a.time) / (b.time - a.time) * (b.irradiance - a.irradiance);
}

// Times how long the samples have contradicted the present flag. One that agrees with it, or
// cannot be compared, drops the count but leaves the flag as it is.
bool ForecastDoubt::compare(double t, double forecast, double measured) {
    if (!std::isfinite(forecast) || !std::isfinite(measured)) {
        since_.reset();
        return false;
    }
    const bool differs = std::fabs(forecast - measured) > kForecastBeyondReason;
    if (differs == disagrees_) {
        since_.reset();
        return false;
    }
    // A clock gone back starts the count again.
    if (!since_ || t < *since_) {
        since_ = t;
        shadow_ = false;
    }
    // One sample under the forecast lengthens the wait for the whole run. A sensor at 400 against
    // a forecast of 800 turns the flag after 1200 s, one at 1150 after 180 s. Clearing the flag
    // takes the shorter wait, since `differs` is false throughout.
    shadow_ = shadow_ || (differs && measured < forecast);
    if (t - *since_ < (shadow_ ? kForecastShadowDoubtAfter : kForecastDoubtAfter)) return false;
    disagrees_ = differs;
    // `shadow_` is kept, so that lasted() can still tell which wait applied.
    since_.reset();
    return true;
}

}  // namespace control
