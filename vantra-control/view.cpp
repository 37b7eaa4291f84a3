/*
 * Converts measurements, control-log lines and period outputs into the rows the monitor's board
 * holds, and refills the board from the ends of the two logs. Lines read back from control.log go
 * through the same view_period as lines handed in directly, so both look alike on the board.
 * predict_outlet rebuilds the planning problem from a period's input and estimate and simulates
 * its plan; view_plan copies predicted_outlet from the PeriodOutput, which therefore has to be
 * filled beforehand. Implausible readings become monitor::kMissing, while logs that are too old or
 * fail to read become notes.
 */
#include "vantra-control/view.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <sstream>

#include "files/fatal_error.hpp"
#include "files/start_up.hpp"
#include "monitor/render.hpp"
#include "vantra-control/plant_log.hpp"

namespace control {

namespace {

class QuietMessages final : public opt::StartUpMessages {
  public:
    // Thrown rather than reported, so that a failed set-up ends in predict_outlet's catch and
    // gives an empty prediction.
    void input_error(const std::string& text, const std::string&) override {
        throw std::runtime_error(text);
    }
    void warning(const std::string&) override {}
};

double or_missing(bool usable, double value) {
    return usable ? value : monitor::kMissing;
}

// Bytes of log read back per row the board keeps: a line is 50 to 90.
constexpr long long kBytesPerRow = 160;

// Each line of `text` that `parse` takes, in order.
template <typename Row, typename Parse>
std::vector<Row> rows_of(const std::string& text, Parse parse) {
    std::vector<Row> rows;
    std::istringstream in(text);
    // One row is reused from line to line; it is copied into rows after a successful parse, so a
    // parser has to overwrite whatever an earlier line left in it.
    Row row;
    for (std::string line; std::getline(in, line);)
        if (parse(line, row)) rows.push_back(row);
    return rows;
}

// A line needs six leading numbers to count, though the last two are dropped. strtod also takes
// "nan", so a sample with a missing outlet is kept; the time alone must be finite.
bool sample_line(const std::string& line, monitor::Sample& s) {
    double v[6];
    const char* at = line.c_str();
    for (double& x : v) {
        char* end = nullptr;
        x = std::strtod(at, &end);
        if (end == at) return false;
        at = end;
    }
    s = {v[0], v[1], v[2], v[3]};
    return std::isfinite(s.time);
}

bool period_line(const std::string& text, monitor::Period& p) {
    PeriodLine line;
    if (!parse_line(text, line)) return false;
    p = view_period(line);
    return true;
}

// The end of a log for the board, or nothing when it is of another day.
std::string log_for_view(const std::string& path, long long bytes, double reach,
                         std::vector<std::string>& notes) {
    struct stat st {};
    // A log that cannot be examined, as on a first run, gives no rows and no note.
    if (::stat(path.c_str(), &st) != 0) return "";
    const double age = static_cast<double>(std::time(nullptr) - st.st_mtime);
    if (age > reach) {
        notes.push_back(path + ": last written " + std::to_string(static_cast<long>(age / 3600)) +
                        " h ago, before the view's history reaches: not in it");
        return "";
    }
    try {
        return log_tail(path, bytes, notes);
    } catch (const report::FatalError& e) {
        notes.push_back(std::string(e.what()) + ": not in the view's history");
        return "";
    }
}

}  // namespace

monitor::Sample view_sample(double time, const Measurement& m) {
    const Plausible ok = plausible(m);
    return {time, or_missing(ok.flow, m.flow), or_missing(ok.outlet, m.outlet),
            or_missing(ok.irradiance, m.irradiance)};
}

monitor::Period view_period(const PeriodLine& line) {
    monitor::Period p;
    p.time = line.time;
    p.setpoint = line.setpoint.value_or(monitor::kMissing);
    p.outlet_estimated = line.outlet;
    p.irradiance_bias = line.bias[0];
    p.fit_rms = line.rms;
    p.compute_seconds = line.estimate_seconds + line.plan_seconds;
    p.status.clear();
    // Joins the statuses with commas: "a" and "b" become "a,b", and an empty list becomes "ok"
    // below.
    for (const auto& s : line.status) p.status += (p.status.empty() ? "" : ",") + s;
    if (p.status.empty()) p.status = "ok";
    return p;
}

std::vector<double> predict_outlet(const PeriodInput& in, const PeriodOutput& out) {
    if (!out.planned || !out.state) return {};
    try {
        auto problem = std::make_unique<opt::Problem>();
        problem->field.P = in.P;
        horizon_table(in.forecast, out.state->time, in.measured, problem->field);
        QuietMessages messages;
        opt::set_up(*problem, messages);
        // The simulation starts from the estimate, temperatures and biases together, so the
        // prediction uses the same corrected inputs as the fit behind it.
        opt::StateFile state;
        state.temps = out.state->temps;
        state.biased = true;
        state.bias = out.state->bias;
        opt::apply_state(state, problem->field, problem->x0);
        auto traj = std::make_unique<engine::Trajectory>();
        double cost = 0.0;
        engine::SYSINT(problem->field, problem->x0, out.plan.flows, out.plan.times, *traj, cost);
        std::vector<double> outlet(engine::kTimePoints);
        // The last temperature of the state is the outlet.
        for (int k = 0; k < engine::kTimePoints; ++k) outlet[k] = traj->at(k, engine::kTemps - 1);
        return outlet;
    } catch (const std::exception&) {
        return {};
    }
}

monitor::Plan view_plan(const PeriodOutput& out) {
    monitor::Plan plan;
    plan.times.assign(out.plan.times.begin(), out.plan.times.end());
    plan.flows.assign(out.plan.flows.begin(), out.plan.flows.end());
    plan.outlet = out.predicted_outlet;
    return plan;
}

void view_read_back(const std::string& directory, monitor::Board& board,
                    std::vector<std::string>& notes) {
    const monitor::Limits& limits = board.limits();
    // In seconds: the number of samples kept times the spacing between them.
    const double reach = static_cast<double>(limits.samples) * limits.sample;
    const auto in_dir = [&](const char* name) {
        return directory.empty() || directory == "." ? std::string(name) : directory + "/" + name;
    };
    const auto samples = rows_of<monitor::Sample>(
        log_for_view(in_dir("plant.log"), static_cast<long long>(limits.samples) * kBytesPerRow,
                     reach, notes),
        sample_line);
    const auto periods = rows_of<monitor::Period>(
        log_for_view(in_dir("control.log"), static_cast<long long>(limits.periods) * kBytesPerRow,
                     reach, notes),
        period_line);
    // With nothing read back the board is left as it is, and no summary is added.
    if (samples.empty() && periods.empty()) return;
    board.restore(samples, periods);
    // Counted from the board after restoring, so the note gives what it holds, which can be less
    // than the rows read.
    const monitor::View v = board.copy(monitor::kHistoryMinutes);
    notes.push_back("the view's history starts from " + std::to_string(v.samples.size()) +
                    " samples of plant.log and " + std::to_string(v.periods.size()) +
                    " periods of control.log");
}

}  // namespace control
