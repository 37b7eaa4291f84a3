// vantra: optimal pump flow schedule for one parabolic-trough collector loop.
#include <cstdio>

#include "files/replace_file.hpp"
#include "vantra/options.hpp"
#include "vantra/vantra.hpp"

#ifndef VANTRA_VERSION
// The build can define this as a string literal; otherwise --version prints "vantra unknown".
#define VANTRA_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    const opt::CommandLine line = opt::parse_command_line(argc, argv);
    switch (line.action) {
        case opt::CommandLine::Action::kHelp:
            std::fputs(opt::kUsage, stdout);
            std::fputs(opt::kHelp, stdout);
            return 0;
        case opt::CommandLine::Action::kVersion:
            std::printf("vantra %s\n", VANTRA_VERSION);
            return 0;
        case opt::CommandLine::Action::kWrong:
            // A wrong command line leaves stdout empty: the error and the usage both go to stderr.
            std::fprintf(stderr, "vantra: %s\n", line.error.c_str());
            std::fputs(opt::kUsage, stderr);
            return 2;
        case opt::CommandLine::Action::kRun:
            break;
    }
    // Comes before VANTRA, so it is in place when the first result file is written; the other
    // actions return earlier and write none.
    report::remove_temporary_on_interrupt();
    return opt::VANTRA(line.options);
}
