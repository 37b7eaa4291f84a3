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
            const Range& r = input_range(c > 0 ? c - 1 : 0);
            if (c > 0 && !inside(v[c], r)) {
                error = path + ": line " + std::to_string(lines[c]) + ": " + r.name + " " +
                        shown(v[c]) + " is outside " + shown(r.lo) + " to " + shown(r.hi) + " " +
                        r.unit;
                return false;
            }
        }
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
    if (forecast.empty() || forecast.back().time < now || forecast.front().time > now) {
        // Where the forecast does not reach now, the inputs measured last hold.
        source = InputSource::persistence;
        table.push_back({now, measured[0], measured[1], measured[2]});
    } else {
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
    while (table.size() < 3) {
        ForecastRow r = table.back();
        r.time += kHorizon / 2.0;
        table.push_back(r);
    }
    const std::size_t n = table.size();
    for (std::size_t r = 0; r < n; ++r) {
        field.EXT[r] = table[r].time;
        field.EXT[engine::kTableRows + r] = table[r].irradiance;
        field.EXT[2 * engine::kTableRows + r] = table[r].ambient;
        field.EXT[3 * engine::kTableRows + r] = table[r].inlet;
    }
    field.NEXT = static_cast<int>(n);
    return source;
}

void correct_by_measurement(engine::Field& field, const Inputs& measured, double measured_at,
                            double fade) {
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
        const double t = now + k * fade;
        if (t < value(0, n - 1) && times.size() < static_cast<std::size_t>(kR)) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<std::array<double, model::kInputs>> rows(times.size());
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
    const bool ratio = first[0] > 50.0;
    const double share = ratio ? std::clamp(measured[0] / first[0], 0.0, 2.0) : 0.0;
    for (std::size_t r = 0; r < times.size(); ++r) {
        const double w = std::exp(-std::max(0.0, times[r] - measured_at) / fade);
        if (ratio) {
            rows[r][0] *= 1.0 + (share - 1.0) * w;
        } else {
            rows[r][0] += (measured[0] - first[0]) * w;
        }
        for (int c = 1; c < model::kInputs; ++c) rows[r][c] += (measured[c] - first[c]) * w;
        field.EXT[r] = times[r];
        for (int c = 0; c < model::kInputs; ++c) field.EXT[(c + 1) * kR + r] = rows[r][c];
    }
    field.NEXT = static_cast<int>(times.size());
}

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
    if (!since_ || t < *since_) since_ = t;
    if (t - *since_ < kForecastDoubtAfter) return false;
    disagrees_ = differs;
    since_.reset();
    return true;
}

}  // namespace control
