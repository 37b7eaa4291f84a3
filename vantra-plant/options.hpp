// The command line of vantra-plant.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plant {

struct Window {
    double at_minute = 0.0;  // plant minutes after the start
    double seconds = 0.0;    // plant seconds; 0: no window
    bool contains(double since_start) const {
        return seconds > 0.0 && since_start >= at_minute * 60.0 &&
               since_start < at_minute * 60.0 + seconds;
    }
};

struct Options {
    std::string folder;  // empty: the working directory
    int port = 1502;
    double speed = 1.0;             // plant seconds per wall second
    std::optional<double> start;    // default: the table's first time
    std::optional<double> minutes;  // default: until the table ends
    double bias = 0.0;              // W/m2 on the irradiance the loop absorbs
    double noise = 0.2;             // degC, standard deviation on the outlet read
    double irradiance_noise = 0.0;  // W/m2, standard deviation on the irradiance read
    std::uint64_t seed = 1;
    std::string map;      // empty: the default map
    double idle = 120.0;  // wall s a connection may go without a request
    Window drop, nan;
    std::string schedule;            // empty: the PLC's setpoint sets the flow
    std::optional<double> state_at;  // a time in extinp.txt's clock
    std::string state_out;           // where the state at state_at goes
    std::string state_in;            // the temperatures at the start; empty: warmed up
    bool help = false, version = false;
};

// A command line that cannot be used; what() is one line naming the option
// and the value.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Options parse_options(const std::vector<std::string>& args);

extern const char kUsage[];
// What --help prints after kUsage: the options, their defaults, the exit statuses.
extern const char kHelp[];

}  // namespace plant
