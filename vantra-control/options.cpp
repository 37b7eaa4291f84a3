/*
 * Turns the command line into a filled Options, or into one line saying what is wrong with it. One
 * pass over the arguments splits each into a name and a value, refuses unknown and repeated names,
 * then converts and range-checks the value by its option. Rules that tie two options together wait
 * until the pass is over, so the order in which options are typed does not matter. On failure the
 * Options may be partly filled and should not be used.
 */
#include "vantra-control/options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace control {

// Starts with seven spaces to line up under the "usage: " of kUsage, which is printed before it.
// The extern declaration in the header gives this const array external linkage; without it the
// definition would be local to this source file.
const char kHelp[] =
    "       vantra-control --help | --version\n"
    "\n"
    "The receding-horizon controller of one collector loop: samples the loop's\n"
    "measurements from its PLC over Modbus TCP into plant.log, and every period\n"
    "estimates the field state and the irradiance bias, plans with vantra --exact\n"
    "from that state and writes the first minute's flow to the PLC as the setpoint,\n"
    "one line a period in control.log. Runs until stopped or --until.\n"
    "\n"
    "Options:\n"
    "  -C, --directory DIR    the folder of pv.txt, extinp.txt (the forecast),\n"
    "                         plant.log, control.log and estimate.txt; a relative\n"
    "                         --map is taken there too (default: the working\n"
    "                         directory)\n"
    "  --plant HOST[:PORT]    the PLC's Modbus TCP address (port default 1502;\n"
    "                         [::1]:1502 for IPv6 with a port); required\n"
    "  --map FILE             the PLC's register map (default: the default map)\n"
    "  --unit ID              the Modbus unit id, 0 to 247 or 255 (default 1)\n"
    "  --clock system|plant   time from this machine's clock, seconds since\n"
    "                         midnight (default), or from the PLC's clock register\n"
    "  --utc-offset H         the system clock's fixed offset from UTC, -14 to 14\n"
    "                         hours (default 0)\n"
    "  --until TIME           exit 0 when the clock reaches TIME: seconds, or\n"
    "                         HH:MM[:SS]; with the system clock before 24:00\n"
    "  --period S             seconds between plans, 1 to 3600 (default 60)\n"
    "  --sample S             seconds between samples, 1 to 3600 (default 10; at\n"
    "                         most the period)\n"
    "  --window MIN           minutes of log each estimate fits, 1 to 60 (default 5)\n"
    "  --budget S             seconds an estimate and plan may take from the\n"
    "                         period's start (default: half the period)\n"
    "  --http [ADDR:]PORT     serve the operator's view on ADDR (default 127.0.0.1)\n"
    "                         and PORT (0: any free one); off by default\n"
    "  --http-host NAME[,NAME...]\n"
    "                         host names the view answers to besides its\n"
    "                         address's (the name browsers use for this machine)\n"
    "  -h, --help             show this text\n"
    "  --version              show the version\n"
    "\n"
    "Exit status: 0 after --until or SIGTERM/SIGINT; 2 for a wrong command line, a\n"
    "-C folder that cannot be entered or that another vantra-control holds, an\n"
    "unusable map, an unreadable pv.txt, an --until already passed, or logs that\n"
    "cannot be opened. SIGHUP is ignored.\n";

namespace {

// Takes the whole text or nothing: strtod must stop at the terminator, so "10s" fails. The finite
// test refuses "nan", "inf" and an overflow such as "1e999". An empty text needs its own test
// because strtod would stop at its terminator too and give 0.
bool parse_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(value);
}

// HOST:PORT, [IPv6] or [IPv6]:PORT into its parts; a HOST alone is left
// as it is. False for a bracket not closed or followed by other than :PORT.
bool split_address(const std::string& value, std::string& host, std::string& port) {
    if (!value.empty() && value[0] == '[') {
        const auto close = value.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < value.size()) {
            if (value[close + 1] != ':') return false;
            // For "[::1]:1502" the bracket closes at index 4, so the port is what follows from
            // index 6. For "[::1]:" this is an empty port, which port_number refuses; with nothing
            // after the bracket the caller's port stays.
            port = value.substr(close + 2);
        }
        host = value.substr(1, close - 1);
    } else if (value.find(':') != value.rfind(':')) {
        // Two colons or more: a bare IPv6 address (a port after one goes
        // with brackets).
        host = value;
    } else if (value.find(':') != std::string::npos) {
        port = value.substr(value.rfind(':') + 1);
        host = value.substr(0, value.rfind(':'));
    }
    return true;
}

// A number too large for long comes back from strtol as LONG_MAX and fails the upper limit. The
// empty test matters when lowest is 0, since an empty text converts to 0.
bool port_number(const std::string& text, long lowest, long& port) {
    char* end = nullptr;
    port = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && port >= lowest && port <= 65535;
}

}  // namespace

// Plain seconds have no upper limit here, while the colon form ends at 24:00. The output may be
// written even when the result is false, so callers use it only after true.
bool parse_time(const std::string& text, double& seconds) {
    if (text.find(':') == std::string::npos) return parse_double(text, seconds) && seconds >= 0.0;
    int h = 0, m = 0, n = 0;
    double s = 0.0;
    char extra = 0;
    // The %n stores how many characters were read and is not counted in the result, so 2 means
    // both numbers were found. For "12:30:15" n is 5 and the rest is ":15".
    const int got = std::sscanf(text.c_str(), "%d:%d%n", &h, &m, &n);
    if (got != 2) return false;
    const std::string rest = text.substr(static_cast<std::size_t>(n));
    if (!rest.empty()) {
        // The %c catches anything after the seconds: "15x" converts two items instead of one and
        // is refused.
        if (rest[0] != ':' || std::sscanf(rest.c_str() + 1, "%lf%c", &s, &extra) != 1) return false;
        // Written as a negated range so that a NaN, which %lf can read, fails as well.
        if (!(s >= 0.0 && s < 60.0)) return false;
    }
    if (h < 0 || h > 24 || m < 0 || m > 59) return false;
    seconds = h * 3600.0 + m * 60.0 + s;
    // Hour 24 passes the check above only for this limit to narrow it: 24:00 gives 86400 and is
    // accepted, 24:00:01 gives 86401 and is not.
    return seconds <= 86400.0;
}

bool parse_options(const std::vector<std::string>& args, Options& o, std::string& error) {
    std::set<std::string> seen;
    bool budget_given = false;
    std::string until_text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool has_value = false;
        // Splits at the first '=', so a value may itself contain one. The value is taken before
        // the name is cut, as both come from the same string.
        if (name.rfind("--", 0) == 0 && name.find('=') != std::string::npos) {
            value = name.substr(name.find('=') + 1);
            name = name.substr(0, name.find('='));
            has_value = true;
        } else if (name.rfind("-C", 0) == 0 && name.size() > 2) {
            value = name.substr(2);
            name = "-C";
            has_value = true;
        }
        // Help and version end the parse at once, without the checks after the loop, so a true
        // result with either flag set does not promise a host. An error in an earlier argument
        // still comes first.
        if (name == "--help" || name == "-h") {
            o.help = true;
            return true;
        }
        if (name == "--version") {
            o.version = true;
            return true;
        }
        static const std::set<std::string> known = {
            "-C",           "--directory", "--plant",  "--map",      "--clock",
            "--utc-offset", "--until",     "--period", "--sample",   "--window",
            "--budget",     "--unit",      "--http",   "--http-host"};
        if (!known.count(name)) {
            error = "unknown option '" + args[i] + "'";
            return false;
        }
        // Both spellings of the directory share one key, so "-C a --directory b" counts as given
        // twice. The name stays as typed for the messages.
        const std::string key = name == "--directory" ? "-C" : name;
        if (!seen.insert(key).second) {
            error = "option " + name + " given twice";
            return false;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                error = "option " + name + " needs an argument";
                return false;
            }
            // The next argument is taken whatever it looks like, which lets "--utc-offset -3"
            // work. Advancing i keeps it from being read as an option.
            value = args[++i];
        }
        double v = 0.0;
        const auto positive = [&](double& out) {
            if (!parse_double(value, v) || !(v > 0.0)) {
                error = name + ": '" + value + "' is not a positive number";
                return false;
            }
            out = v;
            return true;
        };
        // Outside these a controller cannot work: periods faster than it
        // can plan or longer than its plan, a window of seconds or of days.
        const auto within = [&](double& out, double lo, double hi, const char* unit) {
            // The value is stored before its range is checked, so a refused one is left in its
            // target; the false result ends the parse.
            if (!positive(out)) return false;
            if (out < lo || out > hi) {
                // Only the limits and the unit go through this fixed buffer. The user's text, of
                // any length, is joined as a string.
                char text[120];
                std::snprintf(text, sizeof text, "': %g to %g %s expected", lo, hi, unit);
                error = name + ": '" + value + text;
                return false;
            }
            return true;
        };
        if (key == "-C") {
            o.directory = value;
        } else if (key == "--plant") {
            // Preset because split_address leaves a host without a port untouched: "plc" keeps the
            // whole value as host and 1502 as port.
            std::string host = value, port = "1502";
            long p = 0;
            if (!split_address(value, host, port)) {
                error = "--plant: '" + value + "': " +
                        (value.find(']') == std::string::npos ? "no ']' after the address"
                                                              : "HOST[:PORT] expected");
                return false;
            }
            if (host.empty() || !port_number(port, 1, p)) {
                error = "--plant: '" + value + "': HOST[:PORT] with a port of 1 to 65535 expected";
                return false;
            }
            o.host = host;
            o.port = port;
        } else if (key == "--map") {
            o.map_file = value;
        } else if (key == "--clock") {
            if (value != "system" && value != "plant") {
                error = "--clock: '" + value + "': system or plant expected";
                return false;
            }
            o.settings.plant_clock = value == "plant";
        } else if (key == "--utc-offset") {
            if (!parse_double(value, v) || v < -14.0 || v > 14.0) {
                error = "--utc-offset: '" + value + "': hours from -14 to 14 expected";
                return false;
            }
            o.settings.utc_offset = v;
        } else if (key == "--until") {
            double t = 0.0;
            if (!parse_time(value, t)) {
                error = "--until: '" + value + "': seconds or HH:MM[:SS] expected";
                return false;
            }
            o.settings.until = t;
            // Kept as typed for the message after the loop, where the clock in use is known.
            until_text = value;
        } else if (key == "--period") {
            if (!within(o.settings.period, kPeriods[0], kPeriods[1], "s")) return false;
        } else if (key == "--sample") {
            if (!within(o.settings.sample, kPeriods[0], kPeriods[1], "s")) return false;
        } else if (key == "--window") {
            // Checked in minutes, so that the message speaks the user's unit, then stored in
            // seconds: 5 becomes 300.
            double minutes = 0.0;
            if (!within(minutes, kWindows[0], kWindows[1], "minutes")) return false;
            o.settings.window = minutes * 60.0;
        } else if (key == "--budget") {
            if (!positive(o.settings.budget)) return false;
            budget_given = true;
        } else if (key == "--http") {
            // PORT, ADDR:PORT or [IPv6]:PORT; port 0 takes any free one.
            std::string address = o.http_address, port = value;
            long p = 0;
            // A value without a colon is a port, where split_address would take it for a host. A
            // bare "::1" does get split, but its port is still the whole value, and port_number
            // refuses that.
            const bool split = value.find(':') != std::string::npos;
            if ((split && !split_address(value, address, port)) || address.empty() ||
                !port_number(port, 0, p)) {
                error = "--http: '" + value + "': [ADDR:]PORT with a port of 0 to 65535 expected";
                return false;
            }
            o.http = true;
            o.http_address = address;
            o.http_port = static_cast<int>(p);
        } else if (key == "--http-host") {
            std::size_t at = 0;
            // The comparison includes the end so that an empty value or a trailing comma yields an
            // empty name, which is refused. For "a,b" the starts are 0 and 2, and 4 ends the loop.
            while (at <= value.size()) {
                const std::size_t end = std::min(value.find(',', at), value.size());
                const std::string name = value.substr(at, end - at);
                // A name as DNS has it: letters, digits, hyphens and dots.
                if (name.empty() || name.size() > 253 ||
                    name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789-.") != std::string::npos) {
                    error = "--http-host: '" + value + "': host names separated by commas expected";
                    return false;
                }
                o.http_hosts.push_back(name);
                at = end + 1;
            }
        } else if (key == "--unit") {
            char* end = nullptr;
            const long u = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || u < 0 || u > 255) {
                error = "--unit: '" + value + "': a unit id of 0 to 255 expected";
                return false;
            }
            o.unit = static_cast<int>(u);
        }
    }
    if (!o.http_hosts.empty() && !o.http) {
        error = "--http-host names the view of --http, which is not given";
        return false;
    }
    if (o.host.empty()) {
        error = "--plant HOST[:PORT] is required";
        return false;
    }
    // Tested here because --clock may follow --until. With the plant's clock, 86400 and more stay
    // allowed.
    if (o.settings.until && !o.settings.plant_clock && *o.settings.until >= 86400.0) {
        // The system clock is the time of day: it never reads 24:00.
        error = "--until: '" + until_text + "': never reached by the system clock (before 24:00)";
        return false;
    }
    // Compares the final values, defaults included, so a short --period alone can fail against the
    // default sample.
    if (o.settings.sample > o.settings.period) {
        error = "--sample must not exceed --period";
        return false;
    }
    // The default follows the final period: --period 120 gives a budget of 60 s. A budget that was
    // given is kept and only held to the period below.
    if (!budget_given) o.settings.budget = o.settings.period / 2.0;
    if (o.settings.budget > o.settings.period) {
        error = "--budget must not exceed --period";
        return false;
    }
    return true;
}

}  // namespace control
