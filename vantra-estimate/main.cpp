// vantra-estimate: the field state and input biases of a collector loop
// from its recent log, for vantra --state.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimator/estimator.hpp"
#include "files/reader.hpp"
#include "files/replace_file.hpp"
#include "files/start_up.hpp"
#include "files/warm_start.hpp"

#ifndef VANTRA_VERSION
// Stands in when the build defines no version.
#define VANTRA_VERSION "unknown"
#endif

namespace {

// Goes to stdout for --help and to stderr after a wrong command line. The defaults it names are
// set in Options and the exit statuses in main, so a change there has to be repeated here.
const char kUsage[] =
    "Usage: vantra-estimate [-C DIR] [--window MINUTES] [--output FILE]\n"
    "                       [--biases LIST] [--fit-factors] [--parameters-out FILE]\n"
    "                       [--prior FILE] [--prior-out FILE] LOG\n"
    "       vantra-estimate --help | --version\n"
    "\n"
    "Estimates the 32 tube temperatures at the last time of LOG and the input\n"
    "biases by fitting the model's outlet to the measured one, and writes them as\n"
    "vantra --state reads them. Reads pv.txt (18 loop parameters) and LOG: rows of\n"
    "time in s, flow in m3/s (until the next row), outlet temperature (nan: not\n"
    "measured), irradiance, ambient and inlet temperature, one row per line.\n"
    "\n"
    "Options:\n"
    "  --window MINUTES      fit the last MINUTES of LOG only (default: all of it)\n"
    "  --output FILE         write the state to FILE (default state.txt)\n"
    "  --biases LIST         the biases to estimate: a comma-separated list of\n"
    "                        irradiance, ambient and inlet, or none (default\n"
    "                        irradiance)\n"
    "  --fit-factors         fit the heat transfer between metal and fluid too\n"
    "  --parameters-out FILE write pv.txt with the factor applied to FILE\n"
    "  --prior FILE          start from an earlier estimate (its --prior-out):\n"
    "                        its state carried forward, its biases and factor\n"
    "                        weighed as sure as it was of them\n"
    "  --prior-out FILE      write this estimate as the next one's prior\n"
    "  -C, --directory DIR   read and write in DIR, as if started there\n"
    "  --help                show this text\n"
    "  --version             show the version\n"
    "\n"
    "Exit status: 0 done, 1 the fit failed, 2 unreadable or malformed input (a\n"
    "prior no fit could give), unwritable output, an output that is an input or\n"
    "another output, or a wrong command line; nothing is written but with 0.\n";

// The command line as parse leaves it. window is in seconds, not the minutes typed, and stays 0
// when the option is absent, which stands for the whole log. biases follows the order irradiance,
// ambient, inlet, the same order print_report uses for its names and formats.
struct Options {
    std::string directory, output = "state.txt", log;
    double window = 0.0;
    std::array<bool, model::kInputs> biases = {true, false, false};
    bool fit_factors = false;
    std::string parameters_out, prior, prior_out;  // empty: none
};

// A type apart from report::FatalError: main answers this one with the usage text as well as the
// message, while a bad file gets the message alone.
struct WrongLine : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Same conventions as vantra's: "--opt ARG", "--opt=ARG", "-CDIR"; an option
// twice, an unknown one or a missing argument is a wrong line.
Options parse(int argc, char** argv, bool& help, bool& version) {
    Options o;
    struct Spec {
        const char* name;
        const char* alias;
    };
    // The position in this table is the case number in the switch below and the index into given,
    // so a new option goes at the end or the cases have to be renumbered.
    static const Spec kSpecs[] = {{"--window", nullptr},         {"--output", nullptr},
                                  {"--biases", nullptr},         {"--directory", "-C"},
                                  {"--parameters-out", nullptr}, {"--prior", nullptr},
                                  {"--prior-out", nullptr}};
    bool given[std::size(kSpecs)] = {};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help and version end the parsing at once: later arguments are not looked at and no LOG
        // is required, but a mistake before them has already thrown.
        if (arg == "--help") {
            help = true;
            return o;
        }
        if (arg == "--version") {
            version = true;
            return o;
        }
        if (arg == "--fit-factors") {
            if (o.fit_factors) throw WrongLine("option '--fit-factors' given more than once");
            o.fit_factors = true;
            continue;
        }
        // Anything without a leading dash is the LOG, and so is a lone "-". A second one is
        // refused rather than replacing the first.
        if (!arg.starts_with("-") || arg == "-") {
            if (!o.log.empty()) throw WrongLine("unexpected argument '" + arg + "'");
            o.log = arg;
            continue;
        }
        std::size_t s = 0;
        std::string spelled;
        // Stays unset when the argument has no attached value. That keeps "--output", which takes
        // the next argument, apart from "--output=", which has an empty value and is refused
        // below.
        std::optional<std::string> value;
        for (; s < std::size(kSpecs); ++s) {
            const std::string name = kSpecs[s].name;
            const char* alias = kSpecs[s].alias;
            // A long name has to match whole or be followed by "=", so "--prior-out=x" is not
            // taken for "--prior". The short alias needs no separator: "-Cdata" gives "data".
            if (arg == name || (alias && arg == alias)) {
                spelled = arg;
            } else if (arg.starts_with(name + "=")) {
                spelled = name;
                value = arg.substr(name.size() + 1);
            } else if (alias && arg.starts_with(alias)) {
                spelled = alias;
                value = arg.substr(std::strlen(alias));
            } else {
                continue;
            }
            break;
        }
        if (s == std::size(kSpecs)) throw WrongLine("unknown option '" + arg + "'");
        // An option and its alias share one entry, so "-C a --directory b" counts as a repeat too.
        // The message uses the spelling of the second one.
        if (given[s]) throw WrongLine("option '" + spelled + "' given more than once");
        given[s] = true;
        if (!value) {
            if (i + 1 == argc) throw WrongLine("option '" + spelled + "' needs an argument");
            // The next argument is taken as it stands, even with a leading dash: "--output --help"
            // names a file "--help". Stepping i keeps it from being parsed again as an option.
            value = argv[++i];
        }
        if (value->empty()) throw WrongLine("option '" + spelled + "' needs a non-empty argument");
        switch (s) {
            case 0: {
                double minutes = 0.0;
                // Written as !(minutes > 0.0) so that nan is refused along with zero and negative
                // numbers; infinity needs the separate test.
                if (!input::parse_number(*value, minutes) || !(minutes > 0.0) ||
                    !std::isfinite(minutes)) {
                    throw WrongLine("option '" + spelled + "': '" + input::printable(*value) +
                                    "' is not a positive number of minutes");
                }
                // Minutes to seconds, the unit of the log's times: 30 becomes 1800.
                o.window = minutes * 60.0;
                break;
            }
            case 1:
                o.output = *value;
                break;
            case 2:
                if (!estimator::parse_biases(*value, o.biases)) {
                    throw WrongLine("option '" + spelled + "': '" + input::printable(*value) +
                                    "' is not a list of irradiance, ambient, inlet, or none");
                }
                break;
            case 3:
                o.directory = *value;
                break;
            case 4:
                o.parameters_out = *value;
                break;
            case 5:
                o.prior = *value;
                break;
            default:
                o.prior_out = *value;
        }
    }
    if (o.log.empty()) throw WrongLine("no LOG given");
    return o;
}

// The name is relative, so this has to run after main has changed to the directory given with -C.
void read_parameter_file(std::array<double, model::kParameters>& P) {
    opt::read_parameter_file("pv.txt", P);
}

// The estimate of a window without an outlet measurement: the prior's
// state carried by the model to its last row, its biases, factor and memory.
void carry_prior(const estimator::Parameters& P, const estimator::Prior& prior,
                 std::span<const estimator::LogRow> rows, std::span<const estimator::LogRow> window,
                 estimator::EstimateResult& r) {
    // The whole log is checked and handed to carry, not just the window, because the prior's time
    // may lie before the window starts.
    estimator::check_rows(rows);
    r = estimator::EstimateResult{};
    // front and back need a window that is not empty; main calls this with two rows or more.
    r.window_start = window.front().time;
    r.window_end = window.back().time;
    r.rows = static_cast<int>(window.size());
    // The model runs with the prior's own heat transfer factor and biases, from the prior's time
    // to the end of the window. The state written is thus that of the log's last row, not of the
    // prior.
    r.temps = estimator::carry(estimator::scaled_parameters(P, prior.heat_transfer), prior.temps,
                               prior.bias, prior.time, rows, r.window_end);
    r.bias = prior.bias;
    r.heat_transfer = prior.heat_transfer;
    // The prior is passed on whole and unchanged, since the window added no measurement to learn
    // from. A --prior-out written now therefore still holds the earlier state and its time, and a
    // later run carries it forward from there.
    r.memory = prior;
    r.stop = "no outlet measurement in the window: the prior's state carried forward";
}

// The names of the files written, for the end of the report. After a failed fit main passes an
// empty one, so the report claims no file.
struct Written {
    std::string state, parameters, prior;  // empty: not written
};

void print_report(const estimator::EstimateResult& r, const Options& o,
                  const estimator::Prior& prior, const Written& written, double seconds) {
    std::printf(" Window:         %.1f to %.1f s (%.1f min), %d rows\n", r.window_start,
                r.window_end, (r.window_end - r.window_start) / 60.0, r.rows);
    // Rows of the window without a usable outlet count as missing: 100 rows with 90 samples print
    // "90 used, 10 missing".
    std::printf(" Outlet samples: %d used, %d missing\n", r.samples, r.rows - r.samples);
    std::printf(" RMS residual:   %.3f degC\n", r.rms);
    if (r.samples == 0) std::printf(" Carried:        %s\n", r.stop.c_str());
    if (!o.prior.empty()) {
        // Without a carried start the prior still counts through its biases and factor, which is
        // why it is listed either way.
        std::printf(" Prior:          %s, state at %.1f s%s\n", o.prior.c_str(), prior.time,
                    r.start_carried ? "" : " (not carried: the log does not reach back to it)");
    }
    static const char* const kFormats[model::kInputs] = {"irradiance %.2f W/m2",
                                                         "ambient %.3f degC", "inlet %.3f degC"};
    static const char* const kNames[model::kInputs] = {"irradiance", "ambient", "inlet"};
    std::printf(" Biases:        ");
    for (int j = 0; j < model::kInputs; ++j) {
        std::printf(j == 0 ? " " : ", ");
        // Three cases: a bias fitted in this run, one taken over from the prior and marked as
        // such, and one that is neither and counts as zero.
        if (r.estimated[j]) {
            std::printf(kFormats[j], r.bias[j]);
        } else if (!o.prior.empty()) {
            std::printf(kFormats[j], r.bias[j]);
            std::printf(" (the prior's)");
        } else {
            std::printf("%s 0 (not estimated)", kNames[j]);
        }
    }
    std::printf("\n");
    if (o.fit_factors) {
        // A factor the log could not determine is printed with its spread but labelled as kept, so
        // that it is not read as a result of this fit.
        if (r.factor_identified) {
            std::printf(" Heat transfer:  %.4f of pv.txt's at 200 degC (+-%.4f)\n", r.heat_transfer,
                        r.heat_transfer_spread);
        } else {
            std::printf(
                " Heat transfer:  %.4f, the prior's kept: the log cannot tell it apart "
                "(+-%.3g)\n",
                r.heat_transfer, r.heat_transfer_spread);
        }
    } else if (!o.prior.empty()) {
        std::printf(" Heat transfer:  %.4f (the prior's)\n", r.heat_transfer);
    }
    // The last of the temperatures is the outlet end of the loop.
    std::printf(" Outlet now:     %.3f degC\n", r.temps[engine::kTemps - 1]);
    std::printf(" Iterations:     %d (%d evaluations)\n", r.iterations, r.evaluations);
    std::printf(" Wall time:      %.3f s\n", seconds);
    if (!written.state.empty()) std::printf(" State written:  %s\n", written.state.c_str());
    if (!written.parameters.empty()) {
        std::printf(" Parameters written: %s\n", written.parameters.c_str());
    }
    if (!written.prior.empty()) std::printf(" Prior written:  %s\n", written.prior.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // A steady clock, so that setting the system time during a fit does not distort the wall time
    // reported.
    const auto started = std::chrono::steady_clock::now();
    bool help = false, version = false;
    Options o;
    try {
        o = parse(argc, argv, help, version);
    } catch (const WrongLine& e) {
        std::fprintf(stderr, "vantra-estimate: %s\n", e.what());
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        std::printf("vantra-estimate %s\n", VANTRA_VERSION);
        return 0;
    }
    report::remove_temporary_on_interrupt();
    try {
        // Done before a file is checked or opened: LOG, pv.txt, the prior and the outputs are then
        // relative to this directory.
        if (!o.directory.empty() && ::chdir(o.directory.c_str()) != 0) {
            throw report::FatalError(o.directory +
                                     ": cannot change to it: " + std::strerror(errno));
        }
        // No output may replace the log, pv.txt or the prior it is made from.
        std::vector<std::string> inputs = {o.log, "pv.txt"}, outputs = {o.output};
        if (!o.prior.empty()) inputs.push_back(o.prior);
        for (const std::string* out : {&o.parameters_out, &o.prior_out}) {
            if (!out->empty()) outputs.push_back(*out);
        }
        // Checked before the inputs are read and the fit is run, so a clash of names costs no work
        // and no file.
        report::check_outputs(outputs, inputs);
        estimator::Prior prior;
        if (!o.prior.empty()) estimator::read_prior(o.prior, prior);
        std::vector<estimator::LogRow> rows;
        estimator::read_log(o.log, rows);
        std::array<double, model::kParameters> P{};
        read_parameter_file(P);
        estimator::EstimateSettings settings;
        settings.window = o.window;
        settings.biases = o.biases;
        settings.heat_transfer = o.fit_factors;
        // settings holds a pointer to the local prior, which has to live until estimate returns.
        // Without --prior the pointer is left as EstimateSettings sets it.
        if (!o.prior.empty()) settings.prior = &prior;
        estimator::EstimateResult result;
        bool ok = false;
        // The same window length goes into settings, so the test for measurements looks at the
        // rows the fit is meant to use.
        const auto window = estimator::window_of(rows, o.window);
        const bool measured = std::any_of(window.begin(), window.end(),
                                          [](const auto& r) { return !std::isnan(r.outlet); });
        try {
            // One finite outlet in the window is enough to go to the fit. So is having no prior,
            // or a window of fewer than two rows: estimate then decides what to make of it.
            if (!measured && settings.prior && window.size() >= 2) {
                // Nothing to fit: the prior carried forward keeps its biases.
                ok = true;
                carry_prior(P, prior, rows, window, result);
            } else {
                ok = estimator::estimate(P, rows, settings, result);
            }
        } catch (const std::invalid_argument& e) {
            // An invalid_argument from either branch is about the rows, so it is reported under
            // the log's name and ends with status 2, not as a failed fit.
            throw report::FatalError(o.log + ": " + e.what());
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!ok) {
            // A failed fit still prints its report, which shows how far it got. stdout is flushed
            // before the error goes to stderr, so that the two appear in this order when they
            // share a terminal or file.
            print_report(result, o, prior, {}, seconds);
            std::fflush(stdout);
            std::fprintf(stderr, "vantra-estimate: the fit failed: %s; nothing written\n",
                         result.stop.c_str());
            return 1;
        }
        // Writing starts here, once the result is complete; the failures above have all left by
        // then.
        report::replace_file(o.output, estimator::state_text(result));
        if (!o.parameters_out.empty()) {
            report::replace_file(
                o.parameters_out,
                estimator::parameter_text(estimator::scaled_parameters(P, result.heat_transfer)));
        }
        if (!o.prior_out.empty()) {
            report::replace_file(o.prior_out, estimator::prior_text(result.memory));
        }
        print_report(result, o, prior, {o.output, o.parameters_out, o.prior_out}, seconds);
    } catch (const report::FatalError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "vantra-estimate: %s\n", e.what());
        return 2;
    }
    return 0;
}
