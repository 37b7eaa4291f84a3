// The state and bias estimator on logs of a plant simulated here: the model
// with a finer step (0.5 s), true input biases, 0.2 degC outlet noise, uneven
// rows and missing outlets. Judged by the outlet it predicts for the next
// half hour from its estimate and by the bias it finds. Also the outlet
// fit's gradient against central differences, and vantra-estimate on good
// and bad logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/adjoint.hpp"
#include "estimator/estimator.hpp"
#include "files/start_up.hpp"
#include "files/warm_start.hpp"
#include "support/child_process.hpp"
#include "support/days.hpp"
#include "support/example.hpp"
#include "support/files.hpp"

namespace {

using namespace std::chrono_literals;
using estimator::Bias;
using estimator::LogRow;
using testing_support::example_problem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Slow swings and steps, as an operator or a controller would apply them.
double varied_flow(double since) {
    const double steps[] = {0.0, 0.0012, -0.0008, 0.0005, -0.0015, 0.0009};
    return 0.0058 + 0.0013 * std::sin(since / 700.0) + steps[static_cast<int>(since / 900.0) % 6];
}

// The bundled example's day run by a plant whose sensors read `bias` less
// than what the loop gets, logged every 6 to 24 s from a loop at 160 degC.
struct PlantRun {
    std::vector<LogRow> rows;         // as logged: noisy outlet, one in 15 missing
    std::vector<double> true_outlet;  // noise-free, at every row
};

// `heat_constant` scales pv.txt's line 7, the constant of the heat
// transfer's polynomial: 0.92 takes a third of the heat transfer away. From
// minute `hold_from` to `hold_to` the flow of the row before is held, as a
// PLC holds it when its controller is gone.
PlantRun run_plant(const Bias& bias, double minutes, unsigned seed, double heat_constant = 1.0,
                   double hold_from = -1.0, double hold_to = -1.0,
                   const engine::Field* day = nullptr, double (*flow_of)(double) = nullptr) {
    const opt::Problem& ex = example_problem();
    engine::Field field = day ? *day : ex.field;
    field.P[6] *= heat_constant;
    field.biased = true;
    field.bias = bias;
    field.steps = {0.5, 0.5};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> gap(6.0, 24.0);
    std::normal_distribution<double> noise(0.0, 0.2);
    std::uniform_int_distribution<int> drop(0, 14);
    const double t0 = field.EXT[0];
    PlantRun run;
    double y[engine::kZ];
    std::fill(y, y + engine::kZ, 160.0);
    y[32] = 0.0;
    for (double t = t0; t <= t0 + minutes * 60.0;) {
        double v[model::kInputs];
        model::PVINT(t, field.NEXT, engine::kTableRows, model::kInputs, field.EXT, v);
        const bool held = t - t0 >= hold_from * 60.0 && t - t0 < hold_to * 60.0;
        const double flow = held ? run.rows.back().flow : (flow_of ? flow_of : varied_flow)(t - t0);
        const double measured = y[31] + noise(rng);
        run.rows.push_back({t, flow, drop(rng) == 0 ? kNaN : measured, v[0], v[1], v[2]});
        run.true_outlet.push_back(y[31]);
        double tend = t + gap(rng);
        const double next = tend;
        const double u[1] = {flow};
        int status = 1;
        engine::IVPRK(
            status, engine::kZ,
            [&](int n, double T, const double* X, double* DX) {
                engine::CFLXU(field, u, n, T, X, DX);
            },
            t, tend, y, field.steps);
        t = next;
    }
    return run;
}

struct Case {
    const char* name;
    Bias bias;
    std::array<bool, model::kInputs> estimated;
    double window_minutes;
    double tolerance;  // RMS of the predicted outlet, degC
};

// The log from the plant's start to "now", 80 minutes later, an estimate
// over the last `window_minutes` of it, and the next 30
// minutes predicted from the estimate with the inputs and flows the plant
// got; the RMS of the prediction against the plant's true outlet.
struct Outcome {
    bool ok;
    estimator::EstimateResult result;
    double prediction_rms;
};

Outcome estimate_and_predict(const Case& c) {
    constexpr unsigned seed = 7;
    // Cases with the same plant share its run.
    static std::map<Bias, PlantRun> runs;
    if (!runs.contains(c.bias)) runs[c.bias] = run_plant(c.bias, 110.0, seed);
    const PlantRun& run = runs[c.bias];
    const double t0 = run.rows.front().time;
    std::vector<LogRow> log;
    std::size_t now = 0;  // the last row of the log
    for (std::size_t r = 0; r < run.rows.size() && run.rows[r].time <= t0 + 80.0 * 60.0; ++r) {
        log.push_back(run.rows[r]);
        now = r;
    }
    estimator::EstimateSettings settings;
    settings.window = c.window_minutes * 60.0;
    settings.biases = c.estimated;
    Outcome out{};
    out.ok = estimator::estimate(example_problem().field.P, log, settings, out.result);

    std::vector<double> times, flows, outlets;
    std::vector<Bias> inputs;
    for (std::size_t r = now; r < run.rows.size(); ++r) {
        times.push_back(run.rows[r].time);
        flows.push_back(run.rows[r].flow);
        outlets.push_back(kNaN);
        inputs.push_back({run.rows[r].irradiance, run.rows[r].ambient, run.rows[r].inlet});
    }
    engine::OutletFit future(example_problem().field.P, engine::StepSettings{}, times, inputs,
                             flows, outlets);
    std::vector<double> predicted(times.size());
    double J = 0.0;
    future.evaluate(out.result.temps, out.result.bias, J, nullptr, nullptr, nullptr, predicted);
    double sum = 0.0;
    for (std::size_t k = 0; k < predicted.size(); ++k) {
        const double e = predicted[k] - run.true_outlet[now + k];
        sum += e * e;
    }
    out.prediction_rms = std::sqrt(sum / static_cast<double>(predicted.size()));
    return out;
}

TEST(Estimator, PredictsTheNextHalfHourAndFindsTheBiases) {
    constexpr std::array<bool, 3> kIrradiance = {true, false, false};
    const Case cases[] = {
        {"dirty mirrors, an hour", {-100.0, 0.0, 0.0}, kIrradiance, 60.0, 0.5},
        {"dirty mirrors, a quarter hour", {-100.0, 0.0, 0.0}, kIrradiance, 15.0, 1.0},
        {"irradiance sensor reading low", {60.0, 0.0, 0.0}, kIrradiance, 60.0, 0.5},
        {"no bias", {0.0, 0.0, 0.0}, kIrradiance, 60.0, 0.5},
        {"inlet sensor reading high", {0.0, 0.0, 3.0}, {false, false, true}, 60.0, 0.5},
        {"all three estimated", {-100.0, 0.0, 0.0}, {true, true, true}, 60.0, 0.5},
        // The window opens on the plant at 160 degC throughout, far from the
        // settled loop the fit starts from.
        {"from an unsettled start", {-100.0, 0.0, 0.0}, kIrradiance, 80.0, 0.5},
    };
    const Bias kBiasTolerance = {20.0, 1.0, 0.5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = estimate_and_predict(c);
        ASSERT_TRUE(o.ok) << o.result.stop;
        EXPECT_LT(o.prediction_rms, c.tolerance);
        for (int j = 0; j < model::kInputs; ++j) {
            if (c.estimated[j]) {
                EXPECT_NEAR(o.result.bias[j], c.bias[j], kBiasTolerance[j]) << "bias " << j + 1;
            } else {
                EXPECT_EQ(o.result.bias[j], 0.0) << "bias " << j + 1;
            }
        }
        // The residual is the noise, not a misfit.
        EXPECT_LT(o.result.rms, 0.3);
    }
}

// dJ/dx0 and dJ/db of the outlet fit against central differences of J, on
// a short uneven log with missing outlets and all three biases at work.
TEST(OutletFit, GradientMatchesCentralDifferences) {
    const PlantRun run = run_plant({-40.0, 1.5, -2.0}, 12.0, 3);
    std::vector<double> times, flows, outlets;
    std::vector<Bias> inputs;
    for (const LogRow& r : run.rows) {
        times.push_back(r.time);
        flows.push_back(r.flow);
        outlets.push_back(r.outlet);
        inputs.push_back({r.irradiance, r.ambient, r.inlet});
    }
    engine::OutletFit fit(example_problem().field.P, engine::StepSettings{}, times, inputs, flows,
                          outlets);
    engine::FieldState x0;
    for (int i = 0; i < engine::kTemps; ++i) x0[i] = 150.0 + 2.0 * i - (i >= 16 ? 20.0 : 0.0);
    const Bias b = {-20.0, 1.0, 3.0};
    double J = 0.0;
    engine::FieldState gx;
    Bias gb;
    fit.evaluate(x0, b, J, &gx, &gb);
    const auto J_at = [&](engine::FieldState x, Bias bb) {
        double j = 0.0;
        fit.evaluate(x, bb, j);
        return j;
    };
    for (int i = 0; i < engine::kTemps; ++i) {
        const double h = 1e-3;
        engine::FieldState up = x0, down = x0;
        up[i] += h;
        down[i] -= h;
        const double fd = (J_at(up, b) - J_at(down, b)) / (2 * h);
        EXPECT_NEAR(gx[i], fd, 1e-6 * (std::fabs(fd) + 1.0)) << "temperature " << i + 1;
    }
    for (int j = 0; j < model::kInputs; ++j) {
        const double h = j == 0 ? 1e-2 : 1e-3;
        Bias up = b, down = b;
        up[j] += h;
        down[j] -= h;
        const double fd = (J_at(x0, up) - J_at(x0, down)) / (2 * h);
        EXPECT_NEAR(gb[j], fd, 1e-6 * (std::fabs(fd) + 1.0)) << "bias " << j + 1;
    }
    // The shift of the heat transfer's constant, away from 0 and at it (where
    // the plain call is the same, bit for bit).
    for (const double shift : {0.0, -120000.0}) {
        double Js = 0.0, gs = 0.0;
        engine::FieldState gxs;
        Bias gbs;
        fit.evaluate(x0, b, shift, Js, &gxs, &gbs, &gs);
        if (shift == 0.0) {
            EXPECT_EQ(Js, J);
            EXPECT_EQ(gxs, gx);
            EXPECT_EQ(gbs, gb);
        }
        const double h = 100.0;
        double up = 0.0, down = 0.0;
        fit.evaluate(x0, b, shift + h, up, nullptr, nullptr, nullptr);
        fit.evaluate(x0, b, shift - h, down, nullptr, nullptr, nullptr);
        const double fd = (up - down) / (2 * h);
        EXPECT_NEAR(gs, fd, 1e-6 * std::fabs(fd) + 1e-12) << "shift " << shift;
    }
}

// ---- memory and model factors ------------------------------------------------------

// The log up to `minutes` after the plant's start.
std::vector<LogRow> log_until(const PlantRun& run, double minutes) {
    std::vector<LogRow> log;
    for (const LogRow& r : run.rows) {
        if (r.time <= run.rows.front().time + minutes * 60.0) log.push_back(r);
    }
    return log;
}

// The RMS of the outlet predicted for the 30 minutes after the log's last
// row from a state and parameters, against the plant's true outlet.
double prediction_rms(const PlantRun& run, std::size_t now, const estimator::Parameters& P,
                      const engine::FieldState& temps, const Bias& bias) {
    std::vector<double> times, flows, outlets;
    std::vector<Bias> inputs;
    for (std::size_t r = now;
         r < run.rows.size() && run.rows[r].time <= run.rows[now].time + 1800.0; ++r) {
        times.push_back(run.rows[r].time);
        flows.push_back(run.rows[r].flow);
        outlets.push_back(kNaN);
        inputs.push_back({run.rows[r].irradiance, run.rows[r].ambient, run.rows[r].inlet});
    }
    engine::OutletFit future(P, engine::StepSettings{}, times, inputs, flows, outlets);
    std::vector<double> predicted(times.size());
    double J = 0.0;
    future.evaluate(temps, bias, J, nullptr, nullptr, nullptr, predicted);
    double sum = 0.0;
    for (std::size_t k = 0; k < predicted.size(); ++k) {
        const double e = predicted[k] - run.true_outlet[now + k];
        sum += e * e;
    }
    return std::sqrt(sum / static_cast<double>(predicted.size()));
}

// A plant whose heat transfer is a third below pv.txt's: no bias makes up
// for it, the factor does.
TEST(Estimator, FindsTheHeatTransferFactor) {
    const PlantRun run = run_plant({50.0, 0.0, 0.0}, 110.0, 5, 0.92);
    const std::vector<LogRow> log = log_until(run, 80.0);
    const auto& P = example_problem().field.P;
    estimator::EstimateSettings settings;
    settings.window = 3600.0;
    estimator::EstimateResult plain, adapted;
    ASSERT_TRUE(estimator::estimate(P, log, settings, plain)) << plain.stop;
    settings.heat_transfer = true;
    ASSERT_TRUE(estimator::estimate(P, log, settings, adapted)) << adapted.stop;
    const double rms_plain = prediction_rms(run, log.size() - 1, P, plain.temps, plain.bias);
    const estimator::Parameters Pk = estimator::scaled_parameters(P, adapted.heat_transfer);
    const double rms_adapted = prediction_rms(run, log.size() - 1, Pk, adapted.temps, adapted.bias);
    EXPECT_TRUE(adapted.factor_identified);
    EXPECT_NEAR(adapted.heat_transfer, 0.66, 0.03);
    EXPECT_LT(rms_adapted, 0.1);
    EXPECT_GT(rms_plain, 0.15);
}

// Memory across what makes a window poor: an estimate of the first half
// hour, then a window that a gap, a restart or its shortness leaves with a
// minute of rows. Without the prior such a window cannot tell the bias
// (the controller then leaves it out, and it is 0); with it, the bias stays.
TEST(Estimator, ThePriorKeepsTheBiasThroughAPoorWindow) {
    const PlantRun run = run_plant({-100.0, 0.0, 0.0}, 70.0, 13, 1.0, 30.0, 33.0);
    const auto& P = example_problem().field.P;
    const double t0 = run.rows.front().time;
    estimator::EstimateSettings first;
    first.window = 600.0;
    estimator::EstimateResult before;
    ASSERT_TRUE(estimator::estimate(P, log_until(run, 30.0), first, before)) << before.stop;
    ASSERT_NEAR(before.bias[0], -100.0, 10.0);
    // Read back as a restarted program would.
    testing_support::ScratchDir dir;
    testing_support::spit(dir / "prior.txt", estimator::prior_text(before.memory));
    estimator::Prior restarted;
    estimator::read_prior((dir / "prior.txt").string(), restarted);
    EXPECT_EQ(estimator::prior_text(restarted), estimator::prior_text(before.memory));

    struct Poor {
        const char* name;
        double gap_from, gap_to;  // minutes without rows (an outage)
        double end;               // the log's last minute
        const estimator::Prior* prior;
    };
    const Poor cases[] = {
        {"a 3-minute outage, then a minute", 30.0, 33.0, 34.0, &before.memory},
        {"a restart: the prior read back", 30.0, 33.0, 34.0, &restarted},
        {"a short window, no gap", 30.0, 30.0, 31.0, &before.memory},
        {"half an hour later, the flow unknown meanwhile", 30.0, 58.0, 61.0, &before.memory},
    };
    for (const Poor& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LogRow> log;
        std::size_t now = 0;
        for (std::size_t r = 0; r < run.rows.size(); ++r) {
            const double m = (run.rows[r].time - t0) / 60.0;
            if (m > c.end) break;
            if (m > c.gap_from && m < c.gap_to) continue;
            log.push_back(run.rows[r]);
            now = r;
        }
        estimator::EstimateSettings poor;
        poor.window = 300.0;
        poor.biases = {false, false, false};  // too short to tell a bias by itself
        estimator::EstimateResult without, with;
        ASSERT_TRUE(estimator::estimate(P, log, poor, without)) << without.stop;
        EXPECT_EQ(without.bias[0], 0.0);
        poor.prior = c.prior;
        ASSERT_TRUE(estimator::estimate(P, log, poor, with)) << with.stop;
        EXPECT_TRUE(with.estimated[0]);
        EXPECT_NEAR(with.bias[0], -100.0, 10.0);
        const double rms_without = prediction_rms(run, now, P, without.temps, without.bias);
        const double rms_with = prediction_rms(run, now, P, with.temps, with.bias);
        EXPECT_LT(rms_with, 0.5);
        EXPECT_GT(rms_without, 2.0 * rms_with);
    }
}

// A few steady minutes cannot tell the heat transfer from the start
// temperatures and the bias: the prior's factor stands, and the report says so.
TEST(Estimator, AFactorTheLogCannotTellKeepsThePrior) {
    const PlantRun run = run_plant({-100.0, 0.0, 0.0}, 40.0, 17, 0.92);
    const auto& P = example_problem().field.P;
    std::vector<LogRow> log = log_until(run, 35.0);
    estimator::EstimateSettings settings;
    settings.window = 180.0;
    settings.heat_transfer = true;
    for (const double prior_factor : {1.0, 0.8}) {
        SCOPED_TRACE(prior_factor);
        estimator::Prior prior;
        prior.heat_transfer = prior_factor;
        settings.prior = prior_factor == 1.0 ? nullptr : &prior;
        estimator::EstimateResult r;
        ASSERT_TRUE(estimator::estimate(P, log, settings, r)) << r.stop;
        EXPECT_FALSE(r.factor_identified) << r.heat_transfer_spread;
        EXPECT_EQ(r.heat_transfer, prior_factor);
        EXPECT_EQ(r.memory.data[estimator::kSlow * estimator::kSlow - 1], 0.0)
            << "what the log did not tell is not remembered as told";
    }
}

// The scenario days of the plant tests: their sun, ambient and inlet with
// the bundled pv.txt.
const engine::Field& scenario_day(const char* name) {
    namespace fs = std::filesystem;
    static std::map<std::string, std::unique_ptr<opt::Problem>> days;
    auto& day = days[name];
    if (!day) {
        const fs::path example = VANTRA_EXAMPLE_DIR;
        day = testing_support::load_day(
            {name, testing_support::slurp(example / "pv.txt"),
             testing_support::slurp(fs::path(VANTRA_DAYS_DIR) / name / "extinp.txt")});
    }
    return day->field;
}

double steady_flow(double) {
    return 0.0062;
}

// A factor known to a few hundredths and far from the prior's is told
// apart from it, whatever the day: taking it predicts better than keeping
// the prior's. (A bound on the spread alone kept 1 for a factor of 0.71
// +-0.012, 0.5 degC off in the next half hour.)
TEST(Estimator, TellsTheFactorApartOnOtherDays) {
    const struct {
        const char* name;
        const char* day;  // null: the bundled one
        double (*flow)(double);
        double bias, window_minutes;
    } cases[] = {
        {"a clear day, an hour", "clear", varied_flow, -80.0, 60.0},
        {"the bundled day, a steady flow, a quarter hour", nullptr, steady_flow, -80.0, 15.0},
        {"a cloudy day, a quarter hour", "cloud", varied_flow, 50.0, 15.0},
        {"the bundled day, a quarter hour", nullptr, varied_flow, -80.0, 15.0},
    };
    const auto& P = example_problem().field.P;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PlantRun run = run_plant({c.bias, 0.0, 0.0}, 100.0, 23, 0.92, -1.0, -1.0,
                                       c.day ? &scenario_day(c.day) : nullptr, c.flow);
        const std::vector<LogRow> log = log_until(run, 65.0);
        estimator::EstimateSettings settings;
        settings.window = c.window_minutes * 60.0;
        estimator::EstimateResult kept, adapted;
        ASSERT_TRUE(estimator::estimate(P, log, settings, kept)) << kept.stop;
        settings.heat_transfer = true;
        ASSERT_TRUE(estimator::estimate(P, log, settings, adapted)) << adapted.stop;
        EXPECT_TRUE(adapted.factor_identified)
            << adapted.heat_transfer << " +-" << adapted.heat_transfer_spread;
        EXPECT_LT(adapted.heat_transfer, 0.9);
        const double rms_kept = prediction_rms(run, log.size() - 1, P, kept.temps, kept.bias);
        const double rms_adapted = prediction_rms(
            run, log.size() - 1, estimator::scaled_parameters(P, adapted.heat_transfer),
            adapted.temps, adapted.bias);
        EXPECT_LT(rms_adapted, 0.8 * rms_kept);
    }
}

// ---- the program --------------------------------------------------------------

using testing_support::Child;
using testing_support::Finished;
using testing_support::ScratchDir;

Finished run_estimate(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    Child child(VANTRA_ESTIMATE_EXE, dir, false, args);
    return child.finish(60s);
}

std::string log_text(const std::vector<LogRow>& rows) {
    std::string text;
    char line[200];
    for (const LogRow& r : rows) {
        std::snprintf(line, sizeof line, "%.3f %.7f %.4f %.3f %.3f %.3f\n", r.time, r.flow,
                      r.outlet, r.irradiance, r.ambient, r.inlet);
        text += line;
    }
    return text;
}

TEST(EstimateProgram, WritesTheStateVantraReads) {
    const PlantRun run = run_plant({-100.0, 0.0, 0.0}, 40.0, 11);
    ScratchDir dir;
    testing_support::copy_example(dir.path());
    testing_support::spit(dir / "plant.log", log_text(run.rows));
    // From elsewhere, as a closed loop would call it.
    const Finished f = run_estimate(
        "/", {"-C", dir.path().string(), "--window", "30", "--output", "now.txt", "plant.log"});
    ASSERT_EQ(f.exit_status, 0) << f.err;
    EXPECT_EQ(f.err, "");
    EXPECT_NE(f.out.find(" State written:  now.txt\n"), std::string::npos) << f.out;
    opt::StateFile state;
    opt::read_state_file((dir / "now.txt").string(), state);
    ASSERT_TRUE(state.biased);
    EXPECT_NEAR(state.bias[0], -100.0, 20.0);
    EXPECT_NEAR(state.temps[31], run.true_outlet.back(), 1.0);
    EXPECT_FALSE(std::filesystem::exists(dir / "state.txt"));
}

// The check, through the files: from an hour's log of a plant with
// a third less heat transfer, the state and pv.txt of --fit-factors predict
// the next half hour with the model's own 2 s steps; --prior-out's file is
// the next run's --prior, which keeps the bias in a window of two minutes.
TEST(EstimateProgram, FitsTheHeatTransferAndHandsItsMemoryOn) {
    const PlantRun run = run_plant({50.0, 0.0, 0.0}, 110.0, 19, 0.92);
    std::vector<LogRow> hour;
    for (const LogRow& r : log_until(run, 80.0)) {
        if (r.time >= run.rows.front().time + 1200.0) hour.push_back(r);
    }
    testing_support::ScratchDir dir;
    testing_support::copy_example(dir.path());
    testing_support::spit(dir / "plant.log", log_text(hour));
    const Finished f = run_estimate(dir.path(), {"--fit-factors", "--parameters-out", "pv_fit.txt",
                                                 "--prior-out", "prior.txt", "plant.log"});
    ASSERT_EQ(f.exit_status, 0) << f.err;
    EXPECT_NE(f.out.find(" Heat transfer:  0.6"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find(" Parameters written: pv_fit.txt\n"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find(" Prior written:  prior.txt\n"), std::string::npos) << f.out;
    estimator::Parameters fitted{};
    {
        const opt::FilePtr file = opt::open_existing((dir / "pv_fit.txt").string());
        std::string bad;
        ASSERT_TRUE(opt::read_parameter_values(file.get(), "pv_fit.txt", fitted, bad)) << bad;
    }
    const auto& P = example_problem().field.P;
    for (int i = 0; i < model::kParameters; ++i) {
        if (i != 6) {
            EXPECT_EQ(fitted[i], P[i]) << "line " << i + 1;
        }
    }
    EXPECT_NEAR(fitted[6] / P[6], 0.92, 0.01);
    opt::StateFile state;
    opt::read_state_file((dir / "state.txt").string(), state);
    const std::size_t now = log_until(run, 80.0).size() - 1;  // the hour's last row
    EXPECT_LT(prediction_rms(run, now, fitted, state.temps, state.bias), 0.1);

    // Two minutes more, with the memory: the bias and the factor stay.
    std::vector<LogRow> more = log_until(run, 82.0);
    testing_support::spit(dir / "plant.log", log_text(more));
    const Finished g = run_estimate(dir.path(), {"--window", "2", "--biases", "none", "--prior",
                                                 "prior.txt", "--output", "now.txt", "plant.log"});
    ASSERT_EQ(g.exit_status, 0) << g.err;
    opt::read_state_file((dir / "now.txt").string(), state);
    EXPECT_NEAR(state.bias[0], 50.0, 10.0) << g.out;
    EXPECT_NE(g.out.find(" Heat transfer:  0.6"), std::string::npos) << g.out;
    // Without an outlet in the window the prior is carried forward, not
    // refused, its bias kept.
    for (LogRow& r : more) {
        if (r.time > more.back().time - 120.0) r.outlet = kNaN;
    }
    testing_support::spit(dir / "plant.log", log_text(more));
    const Finished n = run_estimate(dir.path(), {"--window", "2", "--prior", "prior.txt",
                                                 "--output", "blind.txt", "plant.log"});
    ASSERT_EQ(n.exit_status, 0) << n.err;
    EXPECT_NE(n.out.find(" Carried:        no outlet measurement in the window"), std::string::npos)
        << n.out;
    opt::read_state_file((dir / "blind.txt").string(), state);
    EXPECT_NEAR(state.bias[0], 50.0, 10.0);
    EXPECT_EQ(run_estimate(dir.path(), {"--window", "2", "--output", "blind.txt", "plant.log"})
                  .exit_status,
              2)
        << "without a prior there is nothing to carry";
    // A prior file of another form is refused, naming it.
    testing_support::spit(dir / "bad.txt", "1 2 3\n");
    const Finished h = run_estimate(dir.path(), {"--prior", "bad.txt", "plant.log"});
    EXPECT_EQ(h.exit_status, 2);
    EXPECT_NE(h.err.find("bad.txt: 3 numbers; expected 102"), std::string::npos) << h.err;
}

// A prior no fit could have handed on, or no regular file of a few numbers,
// is refused at once with its line and value: exit status 2, nothing
// written. (A bias of 1500 W/m2 held as sure gave a state 95 degC off; a
// FIFO held the program until someone wrote into it.)
TEST(EstimateProgram, RefusesAPriorNoFitGives) {
    const PlantRun run = run_plant({-100.0, 0.0, 0.0}, 20.0, 31);
    estimator::EstimateResult fitted;
    ASSERT_TRUE(estimator::estimate(example_problem().field.P, run.rows, {}, fitted))
        << fitted.stop;
    ASSERT_EQ(estimator::prior_fault(estimator::prior_values(fitted.memory)).what, "");
    using estimator::kSlow;
    const struct {
        const char* name;
        void (*change)(estimator::Prior&);  // null: `make` lays out prior.txt
        std::string message;
        void (*make)(const std::filesystem::path&) = nullptr;
    } cases[] = {
        {"an irradiance bias of 1500 W/m2", [](estimator::Prior& p) { p.bias[0] = 1500.0; },
         "prior.txt: line 6: the irradiance bias (1500 W/m2) is beyond the fit's bounds (1000 "
         "W/m2 either way)"},
        {"an inlet bias of -300 degC", [](estimator::Prior& p) { p.bias[2] = -300.0; },
         "prior.txt: line 6: the inlet bias (-300 degC) is beyond the fit's bounds (100 degC "
         "either way)"},
        {"a factor of 3", [](estimator::Prior& p) { p.heat_transfer = 3.0; },
         "prior.txt: line 6: the heat-transfer factor (3) is outside the fit's bounds (0.5 to "
         "1.5)"},
        {"negative information", [](estimator::Prior& p) { p.arrival[0] = -1e12; },
         "prior.txt: line 7: the arrival information is not positive semi-definite: an "
         "eigenvalue of -1000000000000"},
        {"information of a bias and factor that cannot be",
         [](estimator::Prior& p) {
             p.data = {};
             p.data[0] = p.data[kSlow * kSlow - 1] = 1.0;
             p.data[kSlow - 1] = p.data[(kSlow - 1) * kSlow] = 2.0;
         },
         "prior.txt: line 11: the data information is not positive semi-definite: an eigenvalue "
         "of -1"},
        {"a matrix that is not symmetric", [](estimator::Prior& p) { p.data[1] += 5.0; },
         "prior.txt: line 11: the data information is not symmetric: "},
        {"a start after the end", [](estimator::Prior& p) { p.start_time = p.time + 60.0; },
         "prior.txt: line 1: the window's start ("},
        {"a temperature below absolute zero", [](estimator::Prior& p) { p.start[20] = -300.0; },
         "prior.txt: line 5: temperature 21 is below absolute zero (-300 degC)"},
        {"a FIFO", nullptr, "prior.txt: cannot open: not a regular file",
         [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", nullptr, "prior.txt: cannot open: not a regular file",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"a folder", nullptr, "prior.txt: cannot open: is a directory",
         [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"two megabytes", nullptr, "prior.txt: cannot open: larger than 1048576 bytes",
         [](const std::filesystem::path& p) {
             testing_support::spit(p, std::string(2 << 20, ' ') + "1\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        testing_support::copy_example(dir.path());
        testing_support::spit(dir / "plant.log", log_text(run.rows));
        if (c.change) {
            estimator::Prior prior = fitted.memory;
            c.change(prior);
            testing_support::spit(dir / "prior.txt", estimator::prior_text(prior));
        } else {
            c.make(dir / "prior.txt");
        }
        const auto before = testing_support::entries(dir.path());
        const Finished f = run_estimate(
            dir.path(), {"--prior", "prior.txt", "--prior-out", "next.txt", "plant.log"});
        EXPECT_EQ(f.exit_status, 2) << f.out;
        EXPECT_EQ(f.err.substr(0, c.message.size() + 17), "vantra-estimate: " + c.message);
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
        EXPECT_EQ(testing_support::entries(dir.path()), before);
    }
}

TEST(EstimateProgram, RefusesBadInputAndWritesNothing) {
    const std::string good = "39600 0.005 150.5 880 27 152\n";
    const std::string second = "39615 0.005 151.0 881 27 152\n";
    const struct {
        const char* name;
        std::string log;  // empty: no log file
        std::string message;
        const char* pv = nullptr;  // pv.txt instead of the example's; "": none
    } cases[] = {
        {"a word", good + "39615 0.005 abc 881 27 152\n",
         "vantra-estimate: plant.log: line 2: 'abc' is not a number"},
        {"times that do not rise", good + second + "39615 0.005 151 881 27 152\n",
         "vantra-estimate: plant.log: line 3: the time (39615) is not after the one before it "
         "(39615)"},
        {"a zero flow", good + "39615 0 151 881 27 152\n",
         "vantra-estimate: plant.log: line 2: the flow is not positive (0)"},
        {"a short row", good + "39615 0.005 151 881\n39630 0.005 151 881 27 152\n",
         "vantra-estimate: plant.log: line 2: 4 numbers; a row holds 6: time, flow, outlet, "
         "irradiance, ambient and inlet temperature"},
        {"a short last row", good + second + "39630 0.005\n",
         "vantra-estimate: plant.log: line 3: 2 numbers; a row holds 6: time, flow, outlet, "
         "irradiance, ambient and inlet temperature"},
        {"one row", good, "vantra-estimate: plant.log: 1 row; at least 2 are needed"},
        {"no file", "", "vantra-estimate: plant.log: cannot open: No such file or directory"},
        {"nan irradiance", good + "39615 0.005 151 nan 27 152\n",
         "vantra-estimate: plant.log: line 2: the irradiance is nan; only the outlet may be"},
        {"an overflow", good + "39615 0.005 151 881 1e999 152\n",
         "vantra-estimate: plant.log: line 2: the ambient temperature is not finite (inf)"},
        {"more than a day", good + "139600 0.005 151 881 27 152\n",
         "vantra-estimate: plant.log: the window takes 50000 integration steps; at most 43200 (a "
         "day at 2 s) are taken: shorten it with --window"},
        {"no outlet at all", "39600 0.005 nan 880 27 152\n39615 0.005 NaN 881 27 152\n",
         "vantra-estimate: plant.log: no outlet measurement in the window"},
        {"a word in pv.txt", good + second, "vantra-estimate: pv.txt: line 2: 'x' is not a number",
         "0.62\nx\n"},
        {"a short pv.txt", good + second,
         "vantra-estimate: pv.txt: end of file after 2 of 18 values", "0.62 0.031\n"},
        {"no pv.txt", good + second,
         "vantra-estimate: pv.txt: cannot open: No such file or directory", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        testing_support::copy_example(dir.path());
        if (c.pv) {
            std::filesystem::remove(dir / "pv.txt");
            if (*c.pv) testing_support::spit(dir / "pv.txt", c.pv);
        }
        if (!c.log.empty()) testing_support::spit(dir / "plant.log", c.log);
        const auto before = testing_support::entries(dir.path());
        const Finished f = run_estimate(dir.path(), {"plant.log"});
        EXPECT_EQ(f.exit_status, 2);
        EXPECT_EQ(f.err, c.message + "\n");
        EXPECT_EQ(testing_support::entries(dir.path()), before);
    }
}

// Parameters that make no physical sense (no metal in the tube): exit
// status 1, one line, nothing written.
TEST(EstimateProgram, ReportsAFailedFit) {
    ScratchDir dir;
    testing_support::copy_example(dir.path());
    std::string pv = testing_support::slurp(dir / "pv.txt");
    pv.replace(pv.find("0.031"), 5, "0.0254");
    testing_support::spit(dir / "pv.txt", pv);
    testing_support::spit(dir / "plant.log",
                          "39600 0.005 150.5 880 27 152\n39615 0.005 151.0 881 27 152\n");
    const auto before = testing_support::entries(dir.path());
    const Finished f = run_estimate(dir.path(), {"plant.log"});
    EXPECT_EQ(f.exit_status, 1);
    EXPECT_EQ(f.err,
              "vantra-estimate: the fit failed: the cost of the starting point is not a finite "
              "number; nothing written\n");
    EXPECT_EQ(testing_support::entries(dir.path()), before);
}

// The last outlet not measured and the model blowing up in the last span:
// the fit's cost is finite, the state of now is not. Neither the library
// nor the program may hand it on; a good state file stays as it was.
TEST(EstimateProgram, ANonFiniteStateIsAFailedFit) {
    const std::vector<LogRow> start = {{39600, 0.005, 150.5, 880, 27, 152},
                                       {39615, 0.005, 151.0, 881, 27, 152},
                                       {39630, 0.005, 151.2, 882, 27, 152}};
    const struct {
        const char* name;
        LogRow before_last, last;
    } cases[] = {
        {"irradiance", start[2], {39690, 0.005, kNaN, 1e5, 27, 152}},
        {"ambient", start[2], {39645, 0.005, kNaN, 882, 1e5, 152}},
        {"inlet", start[2], {39645, 0.005, kNaN, 882, 27, 1e5}},
        {"a large flow before",
         {39630, 0.05, 151.2, 882, 27, 152},
         {39645, 0.005, kNaN, 882, 27, 152}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LogRow> rows = {start[0], start[1], c.before_last, c.last};
        estimator::EstimateResult result;
        EXPECT_FALSE(estimator::estimate(example_problem().field.P, rows, {}, result));
        EXPECT_EQ(result.stop, "the state at the last row is not a finite number");

        ScratchDir dir;
        testing_support::copy_example(dir.path());
        testing_support::spit(dir / "plant.log", log_text(rows));
        testing_support::spit(dir / "state.txt", "the good state of a minute ago\n");
        const auto before = testing_support::entries(dir.path());
        const Finished f = run_estimate(dir.path(), {"plant.log"});
        EXPECT_EQ(f.exit_status, 1);
        EXPECT_EQ(f.err,
                  "vantra-estimate: the fit failed: the state at the last row is not a finite "
                  "number; nothing written\n");
        EXPECT_EQ(testing_support::entries(dir.path()), before);
        EXPECT_EQ(testing_support::slurp(dir / "state.txt"), "the good state of a minute ago\n");
    }
}

// --output never replaces an input, nor a device or FIFO: those are written
// into (/dev/null must stay the machine's). Two outputs are never one file,
// and when one of them cannot be written none is (a prior-out that was a
// folder came after state.txt had been replaced).
TEST(EstimateProgram, TheOutputIsNeverAnInputNorReplacesADevice) {
    const std::string log =
        "39600 0.005 150.5 880 27 152\n39615 0.005 151.0 881 27 152\n39630 0.005 151.2 882 27 "
        "152\n";
    const struct {
        std::vector<std::string> args;
        std::string err;  // empty: exit status 0
    } refused[] = {
        {{"--output", "plant.log", "plant.log"},
         "vantra-estimate: plant.log: the output is the input plant.log; nothing written\n"},
        {{"--output=./pv.txt", "plant.log"},
         "vantra-estimate: ./pv.txt: the output is the input pv.txt; nothing written\n"},
        {{"--output", "link.log", "plant.log"},
         "vantra-estimate: link.log: the output is the input plant.log; nothing written\n"},
        {{"-C", "..", "--output", "state.txt", "state.txt.tmp"},
         "vantra-estimate: state.txt: its temporary file state.txt.tmp is the input "
         "state.txt.tmp; nothing written\n"},
        {{"--output", "st.txt", "--prior-out", "st.txt", "plant.log"},
         "vantra-estimate: st.txt: the same file as the output st.txt; nothing written\n"},
        {{"--prior-out", "p.txt", "--parameters-out", "./p.txt", "plant.log"},
         "vantra-estimate: p.txt: the same file as the output ./p.txt; nothing written\n"},
        {{"--output", "sub/../st.txt", "--parameters-out", "st.txt", "plant.log"},
         "vantra-estimate: st.txt: the same file as the output sub/../st.txt; nothing written\n"},
        {{"--parameters-out", "state.txt.tmp", "plant.log"},
         "vantra-estimate: state.txt.tmp: the same file as the output state.txt; nothing "
         "written\n"},
        {{"--prior-out", "sub", "plant.log"},
         "vantra-estimate: sub: cannot replace: Is a directory; nothing written\n"},
        {{"--parameters-out", "missing/p.txt", "plant.log"},
         "vantra-estimate: missing/p.txt: cannot create missing/p.txt.tmp: No such file or "
         "directory; nothing written\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        ScratchDir dir;
        testing_support::copy_example(dir.path());
        testing_support::spit(dir / "plant.log", log);
        testing_support::spit(dir / "state.txt.tmp", log);
        std::filesystem::create_symlink("plant.log", dir / "link.log");
        std::filesystem::create_directory(dir / "sub");
        const auto before = testing_support::entries(dir.path());
        const Finished f = run_estimate(c.args[0] == "-C" ? dir / "sub" : dir.path(), c.args);
        EXPECT_EQ(f.exit_status, 2);
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(testing_support::entries(dir.path()), before);
        EXPECT_EQ(testing_support::slurp(dir / "plant.log"), log);
        EXPECT_EQ(testing_support::slurp(dir / "state.txt.tmp"), log);
    }

    ScratchDir dir;
    testing_support::copy_example(dir.path());
    testing_support::spit(dir / "plant.log", log);
    ASSERT_EQ(run_estimate(dir.path(), {"plant.log"}).exit_status, 0);
    const std::string state = testing_support::slurp(dir / "state.txt");
    std::filesystem::create_symlink("/dev/null", dir / "null.txt");
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    testing_support::FifoReader reader(dir / "fifo.txt");
    for (const char* output : {"null.txt", "fifo.txt"}) {
        const Finished f = run_estimate(dir.path(), {"--output", output, "plant.log"});
        EXPECT_EQ(f.exit_status, 0) << f.err;
        EXPECT_NE(f.out.find(std::string(" State written:  ") + output), std::string::npos);
    }
    // Two outputs into one device are written into it, one after the other.
    const Finished both =
        run_estimate(dir.path(), {"--output", "/dev/null", "--prior-out", "null.txt", "plant.log"});
    EXPECT_EQ(both.exit_status, 0) << both.err;
    EXPECT_EQ(reader.stop(), state);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "null.txt"));
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.txt"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_EQ(testing_support::entries(dir.path()),
              (std::set<std::string>{"pv.txt", "extinp.txt", "plant.log", "state.txt", "null.txt",
                                     "fifo.txt"}));
}

TEST(EstimateProgram, RefusesAWrongCommandLine) {
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{}, "vantra-estimate: no LOG given"},
        {{"a.log", "b.log"}, "vantra-estimate: unexpected argument 'b.log'"},
        {{"--window", "0", "a.log"},
         "vantra-estimate: option '--window': '0' is not a positive number of minutes"},
        {{"--biases=irradiance,sun", "a.log"},
         "vantra-estimate: option '--biases': 'irradiance,sun' is not a list of irradiance, "
         "ambient, inlet, or none"},
        {{"--output", "x", "--output", "y", "a.log"},
         "vantra-estimate: option '--output' given more than once"},
        {{"--fast", "a.log"}, "vantra-estimate: unknown option '--fast'"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        const Finished f = run_estimate(dir.path(), c.args);
        EXPECT_EQ(f.exit_status, 2);
        EXPECT_EQ(f.err.substr(0, f.err.find('\n')), c.first_line);
    }
    EXPECT_TRUE(testing_support::entries(dir.path()).empty());
}

}  // namespace
