// vantra-control's command line.
#pragma once

#include <string>
#include <vector>

#include "vantra-control/loop.hpp"

namespace control {

// What --period and --sample (s) and --window (minutes) may be.
inline constexpr double kPeriods[2] = {1.0, 3600.0};
inline constexpr double kWindows[2] = {1.0, 60.0};

struct Options {
    Settings settings;
    std::string directory;  // -C
    std::string host, port = "1502";
    std::string map_file;
    int unit = 1;
    // --http [ADDR:]PORT: the operator's view, off unless given.
    bool http = false;
    std::string http_address = "127.0.0.1";
    int http_port = 0;
    // --http-host NAME[,NAME...]: Host names the view answers to besides its
    // address's (a name the operators' browsers use for this machine).
    std::vector<std::string> http_hosts;
    bool help = false, version = false;
};

// The usage after a wrong command line; --help prints it and then kHelp:
// the options, their defaults, the exit statuses.
inline constexpr const char kUsage[] =
    "usage: vantra-control [-C DIR] --plant HOST[:PORT] [--map FILE] [--clock system|plant]\n"
    "                      [--utc-offset H] [--until TIME] [--period S] [--sample S]\n"
    "                      [--window MIN] [--budget S] [--unit ID] [--http [ADDR:]PORT]\n"
    "                      [--http-host NAME[,NAME...]]\n";
extern const char kHelp[];

// False with a one-line reason for a wrong command line.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error);

// A time of day: seconds, or HH:MM or HH:MM:SS. False for anything else.
bool parse_time(const std::string& text, double& seconds);

}  // namespace control
