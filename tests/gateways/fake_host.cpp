/*
 * Plays the host for a MEX plug-in inside a test program. Tests build arguments with make, column
 * or scalar, Plugin loads the shared library, and call enters its mexFunction, which calls back
 * into the C functions at the end. Arrays from either side go into one process-wide list, and a
 * second static records what the plug-in asked for. Errors travel as a HostError from those
 * functions back to call.
 */
#include "fake_host.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace fake_host {

namespace {
std::vector<std::unique_ptr<mxArray>>& arrays() {
    static std::vector<std::unique_ptr<mxArray>> all;
    return all;
}
Log& mutable_log() {
    static Log l;
    return l;
}
bool numeric(const mxArray* a) {
    return a->cls != HostClass::Cell && a->cls != HostClass::Struct && a->cls != HostClass::Handle;
}
}  // namespace

// The list owns the array; the pointer stays valid until reset(). Without values the array is
// filled with m * n zeros.
mxArray* make(std::size_t m, std::size_t n, HostClass cls, std::vector<double> values) {
    auto a = std::make_unique<mxArray>();
    a->cls = cls;
    a->m = m;
    a->n = n;
    if (values.empty()) values.assign(m * n, 0.0);
    a->re = std::move(values);
    arrays().push_back(std::move(a));
    return arrays().back().get();
}

mxArray* column(std::vector<double> values) {
    // Read before the call, since the move could otherwise empty the vector first.
    const std::size_t m = values.size();
    return make(m, 1, HostClass::Double, std::move(values));
}

mxArray* scalar(double v) {
    return make(1, 1, HostClass::Double, {v});
}

const Log& log() {
    return mutable_log();
}

void reset() {
    arrays().clear();
    mutable_log() = {};
}

// RTLD_NOW makes an unresolved symbol fail here, not in the middle of a call.
Plugin::Plugin(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    entry_ = reinterpret_cast<decltype(entry_)>(dlsym(handle_, "mexFunction"));
    if (entry_ == nullptr) throw std::runtime_error("no mexFunction in plug-in");
}

Plugin::~Plugin() {
    dlclose(handle_);
}

Plugin::Outcome Plugin::call(int nlhs, const std::vector<const mxArray*>& args) const {
    // A host always offers at least one result slot.
    std::vector<mxArray*> plhs(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr);
    // mexFunction takes a pointer to non-const elements, which the const args cannot give.
    std::vector<const mxArray*> prhs = args;
    Outcome out;
    try {
        entry_(nlhs, plhs.data(), static_cast<int>(prhs.size()), prhs.data());
        if (plhs[0] == nullptr) return {{}, {}, "no result returned"};
        out.result = plhs[0]->re;
        for (const mxArray* r : plhs) {
            // Results end at the first slot left unfilled.
            if (r == nullptr) break;
            out.results.push_back(r);
        }
    } catch (const HostError& e) {
        out.error = e.message;
    }
    return out;
}

}  // namespace fake_host

using fake_host::HostError;

extern "C" {

std::size_t mxGetM(const mxArray* a) {
    return a->m;
}
std::size_t mxGetN(const mxArray* a) {
    return a->n;
}

double* mxGetPr(const mxArray* a) {
    // Recorded before the check, so refused requests are in the log too.
    fake_host::mutable_log().data_requests.push_back(a);
    // Like a real host: no numeric data to give for a cell, struct or handle.
    if (!fake_host::numeric(a)) throw HostError{"mxGetPr: not a numeric array"};
    return const_cast<double*>(a->re.data());
}

mxArray* mxCreateDoubleMatrix(std::size_t m, std::size_t n, mxComplexity flag) {
    ++fake_host::mutable_log().results_created;
    mxArray* a = fake_host::make(m, n);
    a->complex = flag == mxCOMPLEX;
    return a;
}

bool mxIsDouble(const mxArray* a) {
    return a->cls == HostClass::Double;
}
bool mxIsComplex(const mxArray* a) {
    return a->complex;
}
bool mxIsSparse(const mxArray* a) {
    return a->sparse;
}

void mexErrMsgTxt(const char* text) {
    // Must not return to the plug-in; the throw unwinds its frames up to Plugin::call.
    throw HostError{text};
}
}
