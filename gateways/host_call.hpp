// The argument checks that the plug-ins share, and the references into
// the host's arrays that reach the model. Every check that fails ends the host
// call through mexErrMsgTxt; the false return only matters to a host that
// comes back from it (none should), so that nothing after the check runs.
// A host may leave the call by longjmp: nothing alive across a check may need
// a destructor.
//
// Order of the checks: every size check first, in the order fixed for each
// plug-in; the class checks come after all of them, just before the data is
// read. A call refused for a size therefore gets the same message whatever
// the classes of its arguments, and the class refusal only replaces what would
// otherwise be a result computed from arrays read as doubles that are not.
#pragma once

#include <cstddef>
#include <span>

#include "mex.h"

namespace gateway {

void refuse(const char* text);

// Inputs 1 and 2: a scalar time and a 33 x 1 or 36 x 1 state. Gives the
// state count.
bool check_time_and_state(const mxArray* const prhs[], int& DIMX);

// Inputs 4 to 6: a scalar flow, 18 parameters and a table of 4 columns.
bool check_flow_parameters_table(const mxArray* const prhs[]);

// Real, dense double for input `argument` (1 to 7).
bool check_class(const mxArray* const prhs[], int argument);

// check_class for inputs 1 .. count except input 3, which no one examines.
bool check_classes(const mxArray* const prhs[], int count);

// Inputs 1 to 6 as the model reads them. A4 is the host's own handle of
// input 3: its data is never asked for (a host may refuse to give data of a
// cell or a struct) and the model never reads it.
struct ModelInputs {
    double T;
    std::span<const double> X;
    int DIMX;
    const void* A4;
    std::span<const double> U;
    std::span<const double, 18> P;
    std::span<const double> EXT;
    int NEXT;
};
ModelInputs model_inputs(const mxArray* const prhs[], int DIMX);

// A fresh real result of `rows` x 1 in the first result slot, all zeros.
std::span<double> create_result(mxArray* plhs[], int rows);

}  // namespace gateway
