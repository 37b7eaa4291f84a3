/*
 * Turns the argument words of vantra-plant into an Options value, or throws UsageError with one
 * line to print. parse_options walks the words once, left to right, and passes each numeric value
 * through a small converter that checks its form and range and puts the option's name in the
 * message. Options that only make sense in pairs are compared after the walk, so they may come in
 * either order. No file or port is opened here: a file name is only checked for being non-empty.
 */
#include "vantra-plant/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace plant {

const char kUsage[] =
    "usage: vantra-plant [-C DIR] [--port N] [--speed X] [--start T] [--minutes M] [--bias W]\n"
    "                    [--noise S] [--seed N] [--map FILE] [--drop-at MIN --drop-for S]\n"
    "                    [--nan-at MIN --nan-for S] [--schedule FILE]\n"
    "                    [--state-at TIME --state-out FILE] [--idle S]\n"
    "                    [--irradiance-noise W] [--state-in FILE]\n";

// The defaults quoted here (1502, 0.2, 120 and so on) are typed by hand and repeat the
// initializers in Options, so a change to one needs the other.
const char kHelp[] =
    "       vantra-plant --help | --version\n"
    "\n"
    "Simulates a collector loop behind the register map on 127.0.0.1, so that a\n"
    "controller can be commissioned without a plant: the model of DIR's pv.txt\n"
    "under the inputs of DIR's extinp.txt (the sensors' readings), in Runge-Kutta\n"
    "steps of 0.5 s, with an irradiance bias the sensors do not see. Prints the\n"
    "listening line, then runs until --minutes have passed, the table ends or\n"
    "SIGTERM/SIGINT come; writes DIR/plant-trace.txt.\n"
    "\n"
    "Options:\n"
    "  -C DIR              the folder of pv.txt, extinp.txt and the trace (default:\n"
    "                      the working directory)\n"
    "  --port N            the TCP port (default 1502); 0 takes a free one\n"
    "  --speed X           plant seconds per wall second (default 1)\n"
    "  --start T           the plant's start in extinp.txt's clock (default: its\n"
    "                      first time)\n"
    "  --minutes M         plant minutes to run (default: until the table ends)\n"
    "  --bias W            W/m2 added to the irradiance the loop absorbs, not to the\n"
    "                      one it reports (default 0)\n"
    "  --noise S           standard deviation in degC of Gaussian noise on the\n"
    "                      outlet read (default 0.2)\n"
    "  --irradiance-noise W\n"
    "                      standard deviation in W/m2 of Gaussian noise on the\n"
    "                      irradiance read, a new draw every step (default 0); the\n"
    "                      loop absorbs the clean sun\n"
    "  --seed N            the noises' seed (default 1)\n"
    "  --map FILE          serve this map instead of the default one\n"
    "  --drop-at MIN --drop-for S\n"
    "                      at plant minute MIN after the start, close every\n"
    "                      connection and stop listening for S plant seconds\n"
    "  --nan-at MIN --nan-for S\n"
    "                      from plant minute MIN after the start, the outlet reads\n"
    "                      NaN for S plant seconds\n"
    "  --schedule FILE     run open loop on the flows of FILE (a vantra.dat, or 180\n"
    "                      flows a minute apart) instead of the setpoint\n"
    "  --state-at TIME --state-out FILE\n"
    "                      at TIME (extinp.txt's clock) write the loop's true state\n"
    "                      to FILE, as vantra --state reads it\n"
    "  --state-in FILE     start from the temperatures of FILE (a state as\n"
    "                      --state-out writes it; its biases are not used) instead\n"
    "                      of warmed up at the start's inputs\n"
    "  --idle S            wall seconds a connection may go without a whole request\n"
    "                      before it is closed (default 120)\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n"
    "\n"
    "Exit status: 0 at the end of the run; 2 for a wrong command line, an\n"
    "unreadable or malformed pv.txt, extinp.txt, map, schedule or --state-in, a --start\n"
    "outside the table, a --state-at the run does not reach, a port that cannot be\n"
    "listened on or a trace that cannot be written.\n";

namespace {

// The whole text must be one finite number in a form strtod reads: "1e3" gives 1000, while "5x"
// and "5 " are refused because strtod stops before their end.
double number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a leftover ERANGE
    // would refuse a good value.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan"; the isfinite test keeps them out, so the range checks of
    // the callers never meet a NaN.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
        throw UsageError(option + ": '" + text + "' is not a number");
    }
    return v;
}

double positive(const std::string& option, const std::string& text) {
    const double v = number(option, text);
    if (!(v > 0.0)) throw UsageError(option + ": '" + text + "' is not positive");
    return v;
}

double not_negative(const std::string& option, const std::string& text) {
    const double v = number(option, text);
    if (v < 0.0) throw UsageError(option + ": '" + text + "' is negative");
    return v;
}

std::uint64_t whole(const std::string& option, const std::string& text, std::uint64_t max) {
    // strtoull itself would accept blanks and a sign, and turn "-1" into 18446744073709551615,
    // hence digits only. Twenty digits are enough for the largest 64-bit value; longer texts are
    // refused even if they are only padded with zeros.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 20) {
        throw UsageError(option + ": '" + text + "' is not a whole number");
    }
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // A text of twenty digits can still overflow: 99999999999999999999 passes the length test and
    // is caught by ERANGE.
    if (errno == ERANGE || v > max) {
        throw UsageError(option + ": '" + text + "' is more than " + std::to_string(max));
    }
    return v;
}

}  // namespace

// An option given twice keeps its last value. --help and --version do not end the walk, so a wrong
// word after them still throws.
Options parse_options(const std::vector<std::string>& args) {
    Options o;
    // These record that an option was given, which the stored value cannot show: --drop-at 0 is
    // valid and equals the default.
    bool drop_at = false, drop_for = false, nan_at = false, nan_for = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
            continue;
        }
        if (a == "--version") {
            o.version = true;
            continue;
        }
        // Only words in option position get here. A value is consumed along with its option, so
        // "--bias -50" works despite the leading dash.
        if (a.empty() || a[0] != '-') throw UsageError("unexpected argument '" + a + "'");
        // Tested before a value is fetched, so an unknown option in last place is reported as
        // unknown and not as lacking a value. A new option needs its name here and a branch below;
        // with the name alone, its value would be consumed and dropped silently.
        if (a != "-C" && a != "--port" && a != "--speed" && a != "--start" && a != "--minutes" &&
            a != "--bias" && a != "--noise" && a != "--seed" && a != "--map" && a != "--drop-at" &&
            a != "--drop-for" && a != "--nan-at" && a != "--nan-for" && a != "--idle" &&
            a != "--schedule" && a != "--state-at" && a != "--state-out" &&
            a != "--irradiance-noise" && a != "--state-in") {
            throw UsageError("unknown option '" + a + "'");
        }
        if (i + 1 >= args.size()) throw UsageError(a + ": a value is missing");
        // Whatever follows is the value, even if it looks like an option: "--port --speed" fails
        // in whole(), but "--map --seed" takes "--seed" as the file name.
        const std::string& v = args[++i];
        if (a == "-C") {
            if (v.empty()) throw UsageError("-C: empty folder name");
            o.folder = v;
        } else if (a == "--port") {
            // The limit of 65535 makes the cast to int lossless.
            o.port = static_cast<int>(whole(a, v, 65535));
        } else if (a == "--speed") {
            o.speed = positive(a, v);
        } else if (a == "--start") {
            o.start = number(a, v);
        } else if (a == "--minutes") {
            o.minutes = positive(a, v);
        } else if (a == "--bias") {
            o.bias = number(a, v);
        } else if (a == "--noise") {
            o.noise = not_negative(a, v);
        } else if (a == "--irradiance-noise") {
            o.irradiance_noise = not_negative(a, v);
        } else if (a == "--seed") {
            o.seed = whole(a, v, UINT64_MAX);
        } else if (a == "--map") {
            if (v.empty()) throw UsageError("--map: empty file name");
            o.map = v;
        } else if (a == "--drop-at") {
            o.drop.at_minute = not_negative(a, v);
            drop_at = true;
        } else if (a == "--drop-for") {
            // Zero is refused because Window::contains treats zero seconds as no window. With
            // --drop-at 2 and --drop-for 30 the window holds from 120 s up to, but not including,
            // 150 s.
            o.drop.seconds = positive(a, v);
            drop_for = true;
        } else if (a == "--nan-at") {
            o.nan.at_minute = not_negative(a, v);
            nan_at = true;
        } else if (a == "--nan-for") {
            o.nan.seconds = positive(a, v);
            nan_for = true;
        } else if (a == "--idle") {
            o.idle = positive(a, v);
        } else if (a == "--schedule") {
            if (v.empty()) throw UsageError("--schedule: empty file name");
            o.schedule = v;
        } else if (a == "--state-at") {
            o.state_at = number(a, v);
        } else if (a == "--state-in") {
            if (v.empty()) throw UsageError("--state-in: empty file name");
            o.state_in = v;
        } else if (a == "--state-out") {
            if (v.empty()) throw UsageError("--state-out: empty file name");
            o.state_out = v;
        }
    }
    // Needs no extra flags: state_at is optional, and an empty --state-out was refused above, so
    // an empty string here means the option was not given.
    if (o.state_at.has_value() != !o.state_out.empty()) {
        throw UsageError("--state-at and --state-out go together");
    }
    if (drop_at != drop_for) throw UsageError("--drop-at and --drop-for go together");
    if (nan_at != nan_for) throw UsageError("--nan-at and --nan-for go together");
    return o;
}

}  // namespace plant
