// A small stand-in for a MEX host: arrays of the classes a script can pass,
// the host operations the gateways call, and the loading of a plug-in module.
// An error raised through mexErrMsgTxt comes back to the test as HostError.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mex.h"

enum class HostClass { Double, Single, Int32, Logical, Char, Cell, Struct, Handle };

struct mxArray {
    HostClass cls = HostClass::Double;
    std::size_t m = 0, n = 0;
    std::vector<double> re;  // column-major, m * n values for numeric classes
    bool complex = false;
    bool sparse = false;
};

namespace fake_host {

struct HostError {
    std::string message;
};

// Arrays made here live until reset().
mxArray* make(std::size_t m, std::size_t n, HostClass cls = HostClass::Double,
              std::vector<double> values = {});
mxArray* column(std::vector<double> values);
mxArray* scalar(double v);

// What the gateways asked of the host since the last reset().
struct Log {
    int results_created = 0;
    std::vector<const mxArray*> data_requests;
};
const Log& log();
void reset();

// A plug-in module opened as a host opens it, its entry looked up by name.
class Plugin {
  public:
    explicit Plugin(const char* path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // One call: the values of the first result and every result array the
    // plug-in returned (alive until reset()), or the text of the error raised.
    struct Outcome {
        std::vector<double> result;
        std::vector<const mxArray*> results;
        std::string error;
        bool failed() const { return !error.empty(); }
    };
    Outcome call(int nlhs, const std::vector<const mxArray*>& args) const;

  private:
    void* handle_;
    decltype(&mexFunction) entry_;
};

}  // namespace fake_host
