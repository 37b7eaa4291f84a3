// Start-up of a day's problem: pv.txt and extinp.txt read, the initial
// state, perturbations, bounds, integration step and time grid set up.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "engine/engine.hpp"
#include "files/fatal_error.hpp"

namespace opt {

using engine::Profile;

// Everything that stays fixed during a run once the inputs are read.
struct Problem {
    engine::Field field;
    engine::FieldState x0{};
    engine::TimeGrid grid{};
    engine::Perturbation perturbation{};
    double upper = 0.0;
    double lower = 0.0;
    // x0, and the biases, came from a state instead of the default start.
    bool from_state = false;
};

// A flow clipped to [lower, upper] as the optimizer clips every trial
// schedule: a bound itself when reached or passed, and nothing clipped when
// the two bounds coincide.
inline double clip_flow(double v, double upper, double lower) {
    if (upper != lower) {
        if (v >= upper) return upper;
        if (v <= lower) return lower;
    }
    return v;
}

// The 18 loop parameters from pv.txt, open as `file`. False on a token that
// is not a number, with the one-line diagnostic in `bad`; the end of the
// file or a read error throws report::FatalError.
bool read_parameter_values(std::FILE* file, const char* name,
                           std::array<double, model::kParameters>& P, std::string& bad);

// pv.txt for a program that stops on any fault: a small regular file of 18
// numbers, else report::FatalError "<name>: <reason>".
void read_parameter_file(const std::string& name, std::array<double, model::kParameters>& P);

// Where start-up's messages go. The vantra program prints them on the
// console; a library caller may turn them into errors and warnings of its own.
class StartUpMessages {
  public:
    virtual ~StartUpMessages() = default;
    // An input error; start-up ends after it. `text` is the console line,
    // `detail` (possibly empty) names the file, the line and the value.
    virtual void input_error(const std::string& text, const std::string& detail) = 0;
    // A warning; start-up goes on.
    virtual void warning(const std::string& text) = 0;
};

// Thrown by start-up once an input error has gone to its messages (unless
// their input_error threw first).
struct StartUpStopped {};

// Reads pv.txt and extinp.txt in `folder` (the working directory when empty)
// into field.P, field.EXT and field.NEXT. The vantra program creates a
// missing file empty; without create_missing it is an input error.
void read_day(const std::string& folder, engine::Field& field, StartUpMessages& messages,
              bool create_missing);

// The rest of start-up once field.P, field.EXT and field.NEXT hold the day:
// the row count, initial state, perturbations, bounds, step and time grid.
void set_up(Problem& problem, StartUpMessages& messages);

// Initial profile: every interval at the initial flow.
void CONINI(Profile& profile);

}  // namespace opt
