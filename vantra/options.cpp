/*
 * Turns the argument vector into a CommandLine: an action and, for a run, the chosen options. A
 * table ties each spelling to the Options member it sets, find_option matches one argument against
 * that table, and parse_command_line stores the result through the member pointer. Parsing opens
 * no file and prints nothing; the caller acts on the returned action and prints the texts defined
 * here.
 */
#include "vantra/options.hpp"

#include <cstring>
#include <iterator>
#include <optional>

namespace opt {

const char kUsage[] =
    "Usage: vantra [--exact] [--state FILE] [--schedule FILE] [-C DIR]\n"
    "       vantra --help | --version\n";

const char kHelp[] =
    "\n"
    "Computes the flow schedule of one collector loop over a three-hour horizon.\n"
    "Reads pv.txt (18 loop parameters) and extinp.txt (time, irradiance, ambient\n"
    "and inlet temperature per row) from the working directory, prints the\n"
    "progress table and rewrites sizes.dat, vantra.dat and time.dat there.\n"
    "\n"
    "Options:\n"
    "  --exact               minimise the same cost to its true minimum with exact\n"
    "                        gradients (bounded quasi-Newton, L-BFGS-B); same table\n"
    "                        and result files\n"
    "  --state FILE          initial field state: 32 temperatures in degC, 16 metal\n"
    "                        then 16 fluid (default 148.0 everywhere), optionally\n"
    "                        followed by irradiance, ambient and inlet biases\n"
    "  --schedule FILE       initial schedule: the vantra.dat of an earlier run,\n"
    "                        shifted onto the new horizon, or 180 flows (default\n"
    "                        0.004 everywhere); flows are clipped to [0.002, 0.012]\n"
    "  -C, --directory DIR   read and write in DIR, as if started there: relative\n"
    "                        FILEs are taken from DIR too\n"
    "  --help                show this text\n"
    "  --version             show the version\n"
    "\n"
    "Exit status: 0 done, 1 stopped on an input error or on a cost or gradient\n"
    "that is not a finite number, 2 unreadable input or unwritable result file,\n"
    "or a wrong command line.\n";

namespace {

// One row of the option table. Exactly one of value and flag is non-null, and the parser tells the
// two kinds apart by testing value alone.
struct OptionSpec {
    const char* name;
    const char* alias;            // a one-letter spelling, or nullptr
    std::string Options::*value;  // nullptr: a flag without argument
    bool Options::*flag;
};

// The parser uses a row's position here as its index into the array of options already given,
// which is sized from this table, so a new row needs no change in the parsing loop.
const OptionSpec kOptions[] = {
    {"--exact", nullptr, nullptr, &Options::exact},
    {"--state", nullptr, &Options::state_file, nullptr},
    {"--schedule", nullptr, &Options::schedule_file, nullptr},
    {"--directory", "-C", &Options::directory, nullptr},
};

// The option `arg` spells, with its argument when attached ("--state=FILE",
// "-CDIR"); `spelled` is the option as written, without the argument.
const OptionSpec* find_option(const std::string& arg, std::string& spelled,
                              std::optional<std::string>& attached) {
    for (const OptionSpec& spec : kOptions) {
        const std::string name = spec.name;
        if (arg == name || (spec.alias != nullptr && arg == spec.alias)) {
            spelled = arg;
            return &spec;
        }
        // The "=" must follow the full name: "--state=a" attaches "a", "--state=" attaches an
        // empty string, and "--statea" matches no row.
        if (arg.starts_with(name + "=")) {
            spelled = name;
            attached = arg.substr(name.size() + 1);
            return &spec;
        }
        // Everything behind the alias is the argument, so "-Cout" attaches "out". The bare "-C"
        // was already matched above, with nothing attached.
        if (spec.alias != nullptr && arg.starts_with(spec.alias)) {
            spelled = spec.alias;
            attached = arg.substr(std::strlen(spec.alias));
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    // Returns a copy of the line that still holds the options parsed so far, so a caller has to
    // look at action before using them.
    const auto wrong = [&line](std::string error) {
        line.action = CommandLine::Action::kWrong;
        line.error = std::move(error);
        return line;
    };
    bool given[std::size(kOptions)] = {};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            line.action = CommandLine::Action::kHelp;
            return line;
        }
        if (arg == "--version") {
            line.action = CommandLine::Action::kVersion;
            return line;
        }
        std::string spelled;
        std::optional<std::string> attached;
        const OptionSpec* spec = find_option(arg, spelled, attached);
        if (spec == nullptr) {
            return wrong((arg.starts_with("-") ? "unknown option '" : "unexpected argument '") +
                         arg + "'");
        }
        // Repeats are counted per row, not per spelling: "-C a --directory=b" is refused, and the
        // message names "--directory", the later spelling.
        bool& seen = given[spec - kOptions];
        if (seen) return wrong("option '" + spelled + "' given more than once");
        seen = true;
        if (spec->value == nullptr) {
            if (attached) return wrong("option '" + spelled + "' takes no argument");
            line.options.*(spec->flag) = true;
            continue;
        }
        if (!attached) {
            if (i + 1 == argc) return wrong("option '" + spelled + "' needs an argument");
            // Takes the next argument whatever it looks like and steps over it: "--state --exact"
            // names a file "--exact" and does not set the flag.
            attached = argv[++i];
        }
        if (attached->empty()) return wrong("option '" + spelled + "' needs a non-empty argument");
        line.options.*(spec->value) = *attached;
    }
    return line;
}

}  // namespace opt
