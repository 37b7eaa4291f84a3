// L-BFGS-B 3.0 (Byrd, Lu, Nocedal, Zhu; Morales and Nocedal's 2011
// revision) through its reverse-communication entry: the caller evaluates
// the cost and gradient wherever the method asks and is told of every new
// iterate, so that it can report and save between iterations.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace opt {

class BoxQuasiNewton {
  public:
    struct Settings {
        int memory = 10;      // corrections kept
        double factr = 1e7;   // relative decrease test, in units of the machine epsilon
        double pgtol = 1e-5;  // largest projected-gradient entry
    };
    // x in [lower, upper] entry by entry.
    BoxQuasiNewton(std::span<const double> lower, std::span<const double> upper,
                   const Settings& settings);

    enum class Ask {
        kEvaluate,  // put f and g of x in place and call next() again
        kIterate,   // x is a new iterate; f and g are its cost and gradient
        kDone,      // converged or stopped: see task()
    };
    // The first call starts from x. f and g belong to x whenever next() is
    // called after kEvaluate.
    Ask next(std::span<double> x, double& f, std::span<double> g);

    // The method's own word on where it stands ("CONVERGENCE: ...").
    std::string task() const;
    int iterations() const { return isave_[29]; }
    // The step along the search direction of the latest line search.
    double step() const { return dsave_[13]; }

  private:
    int n_;
    Settings settings_;
    std::vector<double> lower_, upper_;
    std::vector<int> bound_kind_;
    std::vector<double> wa_;
    std::vector<int> iwa_;
    char task_[60];
    char csave_[60];
    int lsave_[4] = {};
    int isave_[44] = {};
    double dsave_[29] = {};
};

}  // namespace opt
