#include "gateways/host_call.hpp"

#include <climits>

#include "model/field_model.hpp"

// In a plug-in the model's one error ends the host call like any refusal.
void model::model_error_report(const char* text) {
    mexErrMsgTxt(text);
}

namespace gateway {

namespace {
constexpr int kTime = 0, kState = 1, kFlow = 3, kParameters = 4, kTable = 5;

bool is_size(const mxArray* a, std::size_t rows, std::size_t cols) {
    return mxGetM(a) == rows && mxGetN(a) == cols;
}

bool is_real_double(const mxArray* a) {
    return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a);
}
}  // namespace

void refuse(const char* text) {
    mexErrMsgTxt(text);
}

bool check_time_and_state(const mxArray* const prhs[], int& DIMX) {
    if (!is_size(prhs[kTime], 1, 1)) {
        refuse("  Size mismatch argument 1");
        return false;
    }
    const std::size_t rows = mxGetM(prhs[kState]);
    if (mxGetN(prhs[kState]) != 1 || (rows != model::kStates && rows != model::kStatesBiased)) {
        refuse("  Size mismatch argument 2");
        return false;
    }
    DIMX = static_cast<int>(rows);
    return true;
}

bool check_flow_parameters_table(const mxArray* const prhs[]) {
    if (!is_size(prhs[kFlow], 1, 1)) {
        refuse("  Size mismatch argument 4");
        return false;
    }
    if (!is_size(prhs[kParameters], model::kParameters, 1)) {
        refuse("  Size mismatch argument 5");
        return false;
    }
    // The row count reaches the model as a 32-bit count; a table too long
    // for it could not be read in place.
    if (mxGetN(prhs[kTable]) != 4 || mxGetM(prhs[kTable]) > INT_MAX) {
        refuse("  Size mismatch argument 6");
        return false;
    }
    return true;
}

bool check_class(const mxArray* const prhs[], int argument) {
    static constexpr const char* kMessages[] = {
        "  Class mismatch argument 1: real, dense double array required",
        "  Class mismatch argument 2: real, dense double array required",
        "  Class mismatch argument 3: real, dense double array required",
        "  Class mismatch argument 4: real, dense double array required",
        "  Class mismatch argument 5: real, dense double array required",
        "  Class mismatch argument 6: real, dense double array required",
        "  Class mismatch argument 7: real, dense double array required",
    };
    if (is_real_double(prhs[argument - 1])) return true;
    refuse(kMessages[argument - 1]);
    return false;
}

bool check_classes(const mxArray* const prhs[], int count) {
    for (int argument = 1; argument <= count; ++argument) {
        if (argument != 3 && !check_class(prhs, argument)) return false;
    }
    return true;
}

ModelInputs model_inputs(const mxArray* const prhs[], int DIMX) {
    const std::size_t rows = mxGetM(prhs[kTable]);
    return {
        .T = *mxGetPr(prhs[kTime]),
        .X = {mxGetPr(prhs[kState]), static_cast<std::size_t>(DIMX)},
        .DIMX = DIMX,
        .A4 = prhs[2],
        .U = {mxGetPr(prhs[kFlow]), 1},
        .P = std::span<const double, 18>(mxGetPr(prhs[kParameters]), 18),
        .EXT = {mxGetPr(prhs[kTable]), rows * 4},
        .NEXT = static_cast<int>(rows),
    };
}

std::span<double> create_result(mxArray* plhs[], int rows) {
    plhs[0] = mxCreateDoubleMatrix(static_cast<std::size_t>(rows), 1, mxREAL);
    return {mxGetPr(plhs[0]), static_cast<std::size_t>(rows)};
}

}  // namespace gateway
