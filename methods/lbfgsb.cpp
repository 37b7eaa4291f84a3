/*
 * Drives the Fortran routine as a state machine: each next() hands it the same work arrays and
 * task text, and the start of the text it leaves there decides what the caller must do. All
 * progress lives in those members, so one object serves one minimisation.
 */
#include "methods/lbfgsb.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
// Fortran 77: every argument by reference, CHARACTER lengths appended.
void setulb_(const int* n, const int* m, double* x, const double* l, const double* u,
             const int* nbd, double* f, double* g, const double* factr, const double* pgtol,
             double* wa, int* iwa, char* task, const int* iprint, char* csave, int* lsave,
             int* isave, double* dsave, std::size_t task_len, std::size_t csave_len);
}

namespace opt {

namespace {
// Fortran text is padded with blanks and has no terminating NUL; text must fit in 60 characters.
void set_text(char (&field)[60], const char* text) {
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, text, std::strlen(text));
}
bool starts_with(const char (&field)[60], const char* text) {
    return std::strncmp(field, text, std::strlen(text)) == 0;
}
}  // namespace

// Both bounds must have the same length, as n_ comes from lower alone. With 180 variables and
// memory 10, wa_ holds 3600 + 900 + 1100 + 80 = 5680 doubles and iwa_ 540 integers.
BoxQuasiNewton::BoxQuasiNewton(std::span<const double> lower, std::span<const double> upper,
                               const Settings& settings)
    : n_(static_cast<int>(lower.size())),
      settings_(settings),
      lower_(lower.begin(), lower.end()),
      upper_(upper.begin(), upper.end()),
      bound_kind_(lower.size(), 2),  // both bounds
      wa_(static_cast<std::size_t>(2 * settings.memory * n_ + 5 * n_ +
                                   11 * settings.memory * settings.memory + 8 * settings.memory)),
      iwa_(static_cast<std::size_t>(3 * n_)) {
    set_text(task_, "START");
    set_text(csave_, "");
}

BoxQuasiNewton::Ask BoxQuasiNewton::next(std::span<double> x, double& f, std::span<double> g) {
    // A negative print level keeps the routine silent.
    const int quiet = -1;
    setulb_(&n_, &settings_.memory, x.data(), lower_.data(), upper_.data(), bound_kind_.data(), &f,
            g.data(), &settings_.factr, &settings_.pgtol, wa_.data(), iwa_.data(), task_, &quiet,
            csave_, lsave_, isave_, dsave_, sizeof task_, sizeof csave_);
    if (starts_with(task_, "FG")) return Ask::kEvaluate;
    if (starts_with(task_, "NEW_X")) return Ask::kIterate;
    // Convergence, an abnormal line search and input errors all end here; task() tells them apart.
    return Ask::kDone;
}

std::string BoxQuasiNewton::task() const {
    std::string text(task_, sizeof task_);
    // An all-blank field gives npos + 1 = 0, hence an empty string.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

}  // namespace opt
