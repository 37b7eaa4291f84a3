// The error a reader or a file write throws for a file that cannot be used.
#pragma once

#include <stdexcept>

namespace report {

// A fatal input/output error; the programs print it as one line on
// standard error and end with exit status 2.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace report
