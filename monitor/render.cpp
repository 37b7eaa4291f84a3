/*
 * Turns a copied View into the texts the HTTP side sends, and checks the minutes a history request
 * asks for. Small helpers make single values, join them into arrays or write metric lines, and the
 * four renderers string these together by hand, without a JSON library. The functions here take no
 * lock and keep nothing between calls: they read the View they are given, so a caller can render
 * at leisure while the control loop goes on publishing.
 */
#include "monitor/render.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace monitor {

namespace {

// A number as JSON has it: null for NaN or infinities, else the shortest
// text that reads back to the same double.
std::string number(double x) {
    // JSON has no word for NaN or infinity; null is how a missing reading reaches the page.
    if (!std::isfinite(x)) return "null";
    char text[32];
    // Six digits are tried first, then one more at a time: 0.1 stops at once as "0.1". Seventeen
    // digits tell any double from its neighbours, so the last try reads back exactly. The longest
    // text, a sign, 17 digits, a point and an exponent such as e-308, takes 24 bytes and fits the
    // buffer.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, x);
        if (std::strtod(text, nullptr) == x) break;
    }
    return text;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Taken as unsigned: where char is signed, a UTF-8 byte from 0x80 up would be negative, pass
    // for a control character below 0x20 and be escaped wrongly. Such bytes go out as they came.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

template <typename Rows, typename Field>
std::string column(const Rows& rows, Field field) {
    std::string out = "[";
    for (const auto& r : rows) {
        // Anything beyond the opening bracket means that a value went before, so the comma depends
        // on `field` returning some text for the first row. No rows give "[]".
        if (out.size() > 1) out += ',';
        out += field(r);
    }
    return out + "]";
}

std::string numbers(const std::vector<double>& xs) {
    return column(xs, [](double x) { return number(x); });
}

// A gauge's or a counter's value: Go's float text for the special values.
std::string metric_value(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
    // The special values are dealt with above, so the "null" of number(), which is no metric
    // value, cannot come out here.
    return number(x);
}

std::string label_value(const std::string& s) {
    std::string out;
    // Backslash, quote and line feed are what a label value must have escaped; a raw line feed
    // would end the metric's line in the middle of the label.
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Goes once before all the lines of its metric. `help` is written as it stands, so it must hold no
// line feed or backslash.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// A NaN value still gets its line, with "NaN" as the value; a caller that wants no line must not
// call this.
void gauge(std::string& out, const char* name, const char* help, double value) {
    family(out, name, "gauge", help);
    out += name;
    out += ' ' + metric_value(value) + '\n';
}

}  // namespace

std::string status_json(const View& v) {
    // The later of the two times. A comparison with NaN is false, so a missing sample time leaves
    // the period's, while a missing period needs its own test. A sample at 36010 after a period at
    // 36000 gives 36010; with neither, the result is null.
    const double time =
        std::isnan(v.period.time) || v.sample.time > v.period.time ? v.sample.time : v.period.time;
    // The estimate may be older than the last period, so its values go out with their own
    // estimate_time, from which a reader can tell their age.
    const Period& e = v.estimated;
    std::string out = "{";
    out += "\"time\":" + number(time);
    out += ",\"sample_time\":" + number(v.sample.time);
    out += ",\"period_time\":" + number(v.period.time);
    out += ",\"outlet\":" + number(v.sample.outlet);
    out += ",\"outlet_estimated\":" + number(e.outlet_estimated);
    out += ",\"setpoint\":" + number(v.setpoint);
    out += ",\"setpoint_time\":" + number(v.setpoint_time);
    out += ",\"flow_applied\":" + number(v.sample.flow);
    out += ",\"irradiance\":" + number(v.sample.irradiance);
    out += ",\"irradiance_bias\":" + number(e.irradiance_bias);
    out += ",\"fit_rms\":" + number(e.fit_rms);
    out += ",\"estimate_time\":" + number(e.time);
    // front() of an empty vector is undefined, hence the test first; no plan gives null.
    out += ",\"plan_time\":" + number(v.plan.times.empty() ? kMissing : v.plan.times.front());
    // A Period starts with the status "ok", which would read as a good period before there was
    // one. The NaN time tells the two apart.
    out += ",\"status\":" + (std::isnan(v.period.time) ? "null" : quoted(v.period.status));
    out += ",\"plc_connected\":";
    out += v.plc_connected ? "true" : "false";
    out += ",\"plc_since\":" + number(v.plc_since);
    out += ",\"forecast\":" + quoted(forecast_state(v));
    out += ",\"forecast_read\":" + number(v.forecast_read);
    const Sayings says = sayings(v);
    out += ",\"says\":{\"plc\":" + quoted(says.plc) + ",\"forecast\":" + quoted(says.forecast) +
           ",\"period\":" + quoted(says.period) + "}";
    out += ",\"alarms\":" + column(alarms(v), [](const Alarm& a) {
               return "{\"name\":" + quoted(a.name) + ",\"on\":" + (a.on ? "true" : "false") +
                      ",\"text\":" + quoted(a.text) + "}";
           });
    out += ",\"messages\":" + column(v.messages, [](const Message& m) {
               return "{\"time\":" + number(m.time) + ",\"text\":" + quoted(m.text) + "}";
           });
    out += ",\"sample_interval\":" + number(v.sample_interval);
    out += ",\"period_interval\":" + number(v.period_interval);
    out += ",\"version\":" + quoted(v.version);
    return out + "}";
}

std::string plan_json(const View& v) {
    return "{\"times\":" + numbers(v.plan.times) + ",\"flows\":" + numbers(v.plan.flows) +
           ",\"outlet\":" + numbers(v.plan.outlet) + "}";
}

// Row k of every column belongs to the same sample or period: each column walks the same deque in
// the same order, and a missing reading holds its place as null, so the arrays stay equally long.
std::string history_json(const View& v) {
    const auto& s = v.samples;
    const auto& p = v.periods;
    std::string out = "{\"samples\":{";
    out += "\"time\":" + column(s, [](const Sample& r) { return number(r.time); });
    out += ",\"flow\":" + column(s, [](const Sample& r) { return number(r.flow); });
    out += ",\"outlet\":" + column(s, [](const Sample& r) { return number(r.outlet); });
    out += ",\"irradiance\":" + column(s, [](const Sample& r) { return number(r.irradiance); });
    out += "},\"periods\":{";
    out += "\"time\":" + column(p, [](const Period& r) { return number(r.time); });
    out += ",\"setpoint\":" + column(p, [](const Period& r) { return number(r.setpoint); });
    out += ",\"outlet_estimated\":" +
           column(p, [](const Period& r) { return number(r.outlet_estimated); });
    out += ",\"irradiance_bias\":" +
           column(p, [](const Period& r) { return number(r.irradiance_bias); });
    out += ",\"status\":" + column(p, [](const Period& r) { return quoted(r.status); });
    return out + "}}";
}

std::string metrics_text(const View& v) {
    std::string out;
    // While the PLC is gone the last sample is no measurement of now: its
    // gauges are left out (Prometheus marks them stale), its time stays.
    gauge(out, "vantra_control_last_sample_timestamp_seconds",
          "Unix time the last sample was read from the PLC.", v.sample_received);
    if (v.plc_connected) {
        gauge(out, "vantra_control_outlet_celsius", "Outlet temperature last measured.",
              v.sample.outlet);
        gauge(out, "vantra_control_flow_cubic_meters_per_second", "Flow last measured.",
              v.sample.flow);
        gauge(out, "vantra_control_irradiance_watts_per_square_meter", "Irradiance last measured.",
              v.sample.irradiance);
    }
    gauge(out, "vantra_control_outlet_estimated_celsius",
          "Outlet temperature of the last estimate, however long ago.",
          v.estimated.outlet_estimated);
    gauge(out, "vantra_control_setpoint_cubic_meters_per_second", "Flow setpoint last written.",
          v.setpoint);
    gauge(out, "vantra_control_irradiance_bias_watts_per_square_meter",
          "Irradiance bias of the last estimate.", v.estimated.irradiance_bias);
    gauge(out, "vantra_control_plc_up", "1 while the PLC answers, else 0.",
          v.plc_connected ? 1.0 : 0.0);
    // Alarms that are off are written too, with 0, so that each series exists before its alarm
    // first goes on.
    family(out, "vantra_control_alarm", "gauge", "1 while the alarm is on, else 0.");
    for (const Alarm& a : alarms(v)) {
        out += std::string("vantra_control_alarm{name=\"") + a.name + "\"} " + (a.on ? "1" : "0") +
               '\n';
    }

    family(out, "vantra_control_periods_total", "counter", "Periods concluded, by status.");
    for (const auto& [status, count] : v.counters.periods) {
        out += "vantra_control_periods_total{status=\"" + label_value(status) + "\"} " +
               std::to_string(count) + '\n';
    }
    family(out, "vantra_control_setpoint_writes_total", "counter", "Setpoints written to the PLC.");
    out +=
        "vantra_control_setpoint_writes_total " + std::to_string(v.counters.setpoint_writes) + '\n';

    const char* h = "vantra_control_period_compute_seconds";
    family(out, h, "histogram", "Wall time of a period's estimate and plan.");
    // The board counts each bucket by itself, while an `le` bucket must include all the smaller
    // ones: own counts of 2, 1 and 0 are written as 2, 3 and 3.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kComputeBuckets.size(); ++b) {
        cumulative += v.counters.compute_buckets[b];
        out += std::string(h) + "_bucket{le=\"" + number(kComputeBuckets[b]) + "\"} " +
               std::to_string(cumulative) + '\n';
    }
    // Times above the last bound are in no bucket of the array and show only in this total, which
    // must equal _count below.
    out +=
        std::string(h) + "_bucket{le=\"+Inf\"} " + std::to_string(v.counters.compute_count) + '\n';
    out += std::string(h) + "_sum " + metric_value(v.counters.compute_sum) + '\n';
    out += std::string(h) + "_count " + std::to_string(v.counters.compute_count) + '\n';
    return out;
}

// `minutes` is set only when the result is true.
bool parse_minutes(const std::optional<std::string>& text, double& minutes) {
    if (!text) {
        minutes = kDefaultMinutes;
        return true;
    }
    // Digits, and a fraction after a point: no sign, exponent, hexadecimal,
    // space or byte after the number that strtod would pass over.
    const std::string& t = *text;
    // `point` is 0 or 1. A point needs a digit before it and may come once, so ".5" and "1.2.3"
    // end in the loop; "5." gets through it and is refused by the look at the last byte.
    std::size_t digits = 0, point = 0;
    for (char c : t) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && point == 0 && digits > 0) {
            point = 1;
        } else {
            return false;
        }
    }
    // The digit count is tested first because back() of an empty string is undefined. After this
    // line the text is digits with at most one point inside, so strtod reads all of it.
    if (digits == 0 || t.back() == '.' || t.size() > 32) return false;
    const double m = std::strtod(t.c_str(), nullptr);
    // Zero is made of digits too and is refused here, as is 720.5; 720 itself is accepted.
    if (!(m > 0.0 && m <= kHistoryMinutes)) return false;
    minutes = m;
    return true;
}

}  // namespace monitor
