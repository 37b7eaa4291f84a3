// The command line of vantra.
#pragma once

#include <string>

namespace opt {

// What the command line chose for a run; empty strings: not given.
struct Options {
    bool exact = false;         // --exact
    std::string directory;      // -C, --directory
    std::string state_file;     // --state
    std::string schedule_file;  // --schedule
};

struct CommandLine {
    enum class Action { kRun, kHelp, kVersion, kWrong };
    Action action = Action::kRun;
    Options options;
    std::string error;  // kWrong: the line for standard error, after "vantra: "
};

// Reads the arguments left to right; --help and --version win where they
// stand, the first wrong argument ends the reading.
CommandLine parse_command_line(int argc, const char* const* argv);

// The usage, which follows the one line of a wrong command line; --help
// prints it and then kHelp.
extern const char kUsage[];
extern const char kHelp[];

}  // namespace opt
