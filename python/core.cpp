// vantra._core: the field model, the exact cost gradient, both optimizers of
// the vantra program and the fit of vantra-estimate for Python. The pure-Python layer checks and
// converts every argument (float64, C order) before it gets here; the checks here only keep a
// direct call from reading past an array.
//
// Long calls release the GIL. Nothing here is shared between calls except
// the kept cost evaluators, which one call at a time takes out of the pool.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/adjoint.hpp"
#include "estimator/estimator.hpp"
#include "files/fatal_error.hpp"
#include "files/reader.hpp"
#include "files/settings.hpp"
#include "files/start_up.hpp"
#include "files/warm_start.hpp"
#include "methods/classic.hpp"
#include "methods/exact.hpp"
#include "methods/method_settings.hpp"
#include "model/field_model.hpp"

namespace py = pybind11;

namespace {

// The model's one error, kept for the thread that called the model: the
// call returns, and the binding raises it.
thread_local std::string model_error;

}  // namespace

// Only the latest text is kept, since each report overwrites the one before. The callers clear
// model_error before they enter the model and call raise_model_error after it, so a text found
// there belongs to that call.
void model::model_error_report(const char* text) {
    model_error = text;
}

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using engine::kIntervals;
using engine::kTemps;
using engine::kTimePoints;

// The result is borrowed: it points into the array and is valid only while the array lives. The
// total count is compared, not the shape, so a 3 x 6 array passes for 18 parameters. The Array
// type has already made the data contiguous doubles in C order.
const double* data_of(const Array& a, std::size_t size, const char* name) {
    if (static_cast<std::size_t>(a.size()) != size) {
        throw py::value_error(std::string(name) + ": " + std::to_string(a.size()) +
                              " numbers; expected " + std::to_string(size));
    }
    return a.data();
}

// An n x 4 table: its row count, which reaches the model as a 32-bit count.
int rows_of(const Array& ext) {
    // The dimension count is tested first because shape(1) is an error on a one-dimensional array.
    // The INT_MAX limit keeps the cast below from changing the count.
    if (ext.ndim() != 2 || ext.shape(1) != 4 || ext.shape(0) > INT_MAX) {
        throw py::value_error("ext: n x 4 table required");
    }
    return static_cast<int>(ext.shape(0));
}

// Drops leading spaces only; trailing ones stay. A text of nothing but spaces becomes empty, as
// find_first_not_of then returns npos.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// Start-up's messages for a library caller: an input error raises
// ValueError, warnings are collected for the caller to issue.
class CollectedMessages final : public opt::StartUpMessages {
  public:
    std::string where;  // put in front of an input error without detail
    std::vector<std::string> warnings;

    // Throwing unwinds out of start-up, which must not go on after an input error. The detail wins
    // because it names the file, line and value; otherwise `where` is the prefix, so "ext" and "
    // abc" give "ext: abc".
    void input_error(const std::string& text, const std::string& detail) override {
        if (!detail.empty()) throw py::value_error(detail);
        throw py::value_error(where.empty() ? trimmed(text) : where + ": " + trimmed(text));
    }
    void warning(const std::string& text) override { warnings.push_back(trimmed(text)); }
};

constexpr double kMaxStart = 1e15;  // s

// The problem as the program sets it up, from arrays instead of files, with
// the field state of --state when `state` holds 32 or 35 numbers.
void set_up_problem(opt::Problem& problem, const double* p, const double* ext, int rows,
                    const double* state, std::size_t state_size, CollectedMessages& messages) {
    // Must come before the copy below: each column of field.EXT has room for kTableRows rows, and
    // a longer table would run into the next column and past the end. The number in the text is
    // written out, so it has to follow kTableRows if that changes.
    if (rows > engine::kTableRows) throw py::value_error("ext: more than 1030 rows");
    // The 60 s intervals must stay 60 s apart in doubles, or the integrator's
    // step count and the gradient's tape grow without bound; at 1e15 s the
    // spacing of doubles is 0.125 s.
    if (!(std::fabs(ext[0]) <= kMaxStart)) {
        // NaN ends up here too: it fails every comparison, so the negated test above rejects it
        // where a plain `>` would let it through.
        char text[120];
        std::snprintf(text, sizeof text,
                      "ext[0, 0] is %.17g: the horizon must start within %g s of 0", ext[0],
                      kMaxStart);
        throw py::value_error(text);
    }
    engine::Field& field = problem.field;
    std::copy_n(p, model::kParameters, field.P.begin());
    // Transposes the caller's row-major n x 4 table into columns kTableRows apart, whatever the
    // number of rows in use. Row 2 of column 1 is read from ext[9] and stored at EXT[kTableRows +
    // 2].
    for (std::size_t c = 0; c < 4; ++c) {
        for (int r = 0; r < rows; ++r) {
            field.EXT[c * engine::kTableRows + static_cast<std::size_t>(r)] =
                ext[static_cast<std::size_t>(r) * 4 + c];
        }
    }
    // set_up works from P, EXT and NEXT, so all three must be in place before it is called.
    field.NEXT = rows;
    messages.where = "ext";
    opt::set_up(problem, messages);
    // The state goes in after set_up, which writes the default initial state; applied earlier, it
    // would be overwritten. Without a state the default start remains and from_state stays false.
    if (state == nullptr) return;
    opt::StateFile file;
    opt::state_from_values({state, state_size}, file);
    opt::apply_state(file, field, problem.x0);
    problem.from_state = true;
}

// A borrowed view of the optional state array; null data means that none was given. It must not
// outlive the array it came from.
struct StateArg {
    const double* data = nullptr;
    std::size_t size = 0;
};

// The length alone tells the two forms apart: 32 numbers are temperatures, 35 are the same
// followed by 3 biases. It reads the Python array, so it is called before the GIL is released.
StateArg state_of(const std::optional<Array>& state) {
    if (!state) return {};
    const std::size_t n = static_cast<std::size_t>(state->size());
    if (n != kTemps && n != kTemps + model::kInputs) {
        throw py::value_error("state: 32 temperatures, or 35 numbers with the biases, required");
    }
    return {state->data(), n};
}

// ---- cost evaluators kept between calls --------------------------------------

// A problem with its cost gradient: setting up the step table and the tape
// costs about as much as an evaluation, and an optimizer calls again and
// again with the same loop, table and state.
struct Evaluator {
    opt::Problem problem;
    // Work space for the call that holds the evaluator. The flows are copied into u before each
    // evaluation, so nothing left by an earlier call is read as input.
    engine::Profile u{}, g{};
    engine::Trajectory traj;
    // Built from the problem once that is set up. Being declared after it, it is also destroyed
    // before it.
    std::unique_ptr<engine::CostGradient> cost;
};

// Compares bits rather than values: 0.0 and -0.0 count as different, and a NaN matches the same
// NaN. An evaluator is thus reused only for inputs that are identical, so reuse cannot change a
// result.
bool same_bits(const double* a, const double* b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(double)) == 0;
}

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// True when the evaluator was set up from exactly these inputs. The row count and the parameters
// are compared first, which usually avoids walking the table. A mismatch costs a new set-up, never
// a wrong answer.
bool is_for(const Evaluator& e, const double* p, const double* ext, int rows, StateArg state) {
    const engine::Field& field = e.problem.field;
    if (field.NEXT != rows || !same_bits(field.P.data(), p, model::kParameters)) return false;
    // The two tables are laid out differently, by rows here and by columns kTableRows apart in the
    // field, so they are compared number by number. Rows beyond `rows` play no part, as the counts
    // are already equal.
    for (std::size_t c = 0; c < 4; ++c) {
        for (int r = 0; r < rows; ++r) {
            if (!same_bits(field.EXT[c * engine::kTableRows + static_cast<std::size_t>(r)],
                           ext[static_cast<std::size_t>(r) * 4 + c])) {
                return false;
            }
        }
    }
    // A call without a state must not get an evaluator that started from one, even if the
    // temperatures happened to agree.
    if (state.data == nullptr) return !field.biased && !e.problem.from_state;
    const bool biased = state.size != static_cast<std::size_t>(kTemps);
    if (!e.problem.from_state || field.biased != biased) return false;
    if (!same_bits(e.problem.x0.data(), state.data, kTemps)) return false;
    // The biases follow the 32 temperatures, at positions 32 to 34 of the caller's array.
    return !biased || same_bits(field.bias.data(), state.data + kTemps, model::kInputs);
}

// Idle evaluators, the most recently used last. Each is used by one call at
// a time, so calls on several threads never share a tape.
class EvaluatorPool {
  public:
    // Hands over an idle evaluator that matches, or builds a new one. Either way the caller is its
    // sole owner until give_back, so two threads asking for the same problem at once get one each.
    // Set-up errors leave as C++ exceptions, which matters because the callers have released the
    // GIL.
    std::unique_ptr<Evaluator> take(const double* p, const double* ext, int rows, StateArg state) {
        {
            // The lock covers the search only. The set-up below runs outside it, so a slow build
            // does not hold up other calls.
            const std::lock_guard<std::mutex> lock(mutex_);
            // Searched from the back, where the most recently used evaluators are.
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (is_for(**it, p, ext, rows, state)) {
                    std::unique_ptr<Evaluator> e = std::move(*it);
                    // A reverse iterator refers to the element before its base, so the base of the
                    // next one is a forward iterator to the same element. With three idle and `it`
                    // at the last, it.base() is the end and std::next(it).base() is index 2.
                    idle_.erase(std::next(it).base());
                    return e;
                }
            }
        }
        auto e = std::make_unique<Evaluator>();
        CollectedMessages messages;
        set_up_problem(e->problem, p, ext, rows, state.data, state.size, messages);
        // Has to follow set_up_problem, which fills the field, the initial state and the grid
        // passed here.
        e->cost = std::make_unique<engine::CostGradient>(e->problem.field, e->problem.x0,
                                                         e->problem.grid);
        return e;
    }
    // Appending at the back and dropping from the front keeps the pool in order of last use: with
    // four idle, a fifth pushes out the one unused for longest.
    void give_back(std::unique_ptr<Evaluator> e) {
        const std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(e));
        // Each holds a tape of about 6 MB.
        if (idle_.size() > kKept) idle_.erase(idle_.begin());
    }

  private:
    // Limits idle evaluators, not those in use; with more calls running at once, more exist for
    // that time.
    static constexpr std::size_t kKept = 4;
    // Guards idle_. The GIL cannot do so, as cost and simulate use the pool with it released.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Evaluator>> idle_;
};

EvaluatorPool& pool() {
    // The language guards the initialisation of a local static, so threads arriving together for
    // the first time still share one pool.
    static EvaluatorPool* kept = new EvaluatorPool;  // outlives every thread of the interpreter
    return *kept;
}

// An evaluator taken for one call, given back when the call is done.
class Lease {
  public:
    Lease(const double* p, const double* ext, int rows, StateArg state)
        : e_(pool().take(p, ext, rows, state)) {}
    // Runs on an exception as well, so an evaluation that throws still returns its evaluator to
    // the pool. If take throws, there is no Lease and nothing to return.
    ~Lease() {
        if (e_) pool().give_back(std::move(e_));
    }
    // A copy would give one evaluator two owners.
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Evaluator* operator->() { return e_.get(); }

  private:
    std::unique_ptr<Evaluator> e_;
};

// The new array owns its numbers, so the source may go away afterwards. It creates a Python
// object, so the GIL must be held. With n of 0 the result is an empty array.
py::array_t<double> vector_copy(const double* v, std::size_t n) {
    py::array_t<double> a(static_cast<py::ssize_t>(n));
    std::copy_n(v, n, a.mutable_data());
    return a;
}

// 181 x 32, the time point running fastest as in the trajectory.
py::array_t<double> temperatures(const engine::Trajectory& traj) {
    // The Fortran layout matches the order of traj.v, so one flat copy is enough: column 1 starts
    // at offset 181, and element [k, j] lies at j*181 + k.
    py::array_t<double, py::array::f_style> a({kTimePoints, kTemps});
    std::copy(traj.v.begin(), traj.v.end(), a.mutable_data());
    return a;
}

// Returns the cost as a float, or the pair (cost, gradient) when the gradient is asked for. Checks
// and allocations that touch Python come first, so that the evaluation can run on plain pointers
// without the GIL.
py::object cost(const Array& u, const Array& p, const Array& ext, const std::optional<Array>& state,
                bool gradient) {
    const double* flows = data_of(u, kIntervals, "u");
    const double* params = data_of(p, model::kParameters, "p");
    const int rows = rows_of(ext);
    const StateArg s = state_of(state);
    double J = 0.0;
    py::array_t<double> g;
    double* g_out = nullptr;
    if (gradient) {
        g = py::array_t<double>(kIntervals);
        g_out = g.mutable_data();
    }
    {
        py::gil_scoped_release nogil;
        // Declared after nogil and therefore destroyed before it: the evaluator goes back, and the
        // pool's lock is taken, while the GIL is still released.
        Lease e(params, ext.data(), rows, s);
        std::copy_n(flows, kIntervals, e->u.begin());
        e->cost->evaluate(e->u, J, gradient ? &e->g : nullptr);
        // Copied out while the lease lasts; once the evaluator is back in the pool, another thread
        // may overwrite g.
        if (gradient) std::copy(e->g.begin(), e->g.end(), g_out);
    }
    if (!gradient) return py::float_(J);
    return py::make_tuple(J, g);
}

// Shares the evaluator path of cost, so a simulation and a cost call on the same inputs can reuse
// one set-up. It asks for the trajectory instead of the gradient and drops the cost.
py::tuple simulate(const Array& u, const Array& p, const Array& ext,
                   const std::optional<Array>& state) {
    const double* flows = data_of(u, kIntervals, "u");
    const double* params = data_of(p, model::kParameters, "p");
    const int rows = rows_of(ext);
    const StateArg s = state_of(state);
    py::array_t<double> times(kTimePoints);
    py::array_t<double, py::array::f_style> X({kTimePoints, kTemps});
    double* times_out = times.mutable_data();
    double* X_out = X.mutable_data();
    {
        py::gil_scoped_release nogil;
        Lease e(params, ext.data(), rows, s);
        std::copy_n(flows, kIntervals, e->u.begin());
        double J = 0.0;
        e->cost->evaluate(e->u, J, nullptr, &e->traj);
        // Both copies must be done inside the block, before the lease returns the grid and the
        // trajectory to the pool.
        std::copy(e->problem.grid.begin(), e->problem.grid.end(), times_out);
        std::copy(e->traj.v.begin(), e->traj.v.end(), X_out);
    }
    return py::make_tuple(times, X);
}

// ---- model ----------------------------------------------------------------------

std::vector<double> column_major(const Array& ext, int rows) {
    std::vector<double> out(static_cast<std::size_t>(rows) * 4);
    const double* in = ext.data();
    for (std::size_t c = 0; c < 4; ++c) {
        for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
            // The columns are packed `rows` apart, unlike field.EXT with its fixed spacing. With 3
            // rows, row 2 of column 1 moves from in[9] to out[5].
            out[c * static_cast<std::size_t>(rows) + r] = in[r * 4 + c];
        }
    }
    return out;
}

// The model's x is one number longer than the state that cost and simulate take, 33 or 36 against
// 32 or 35, so the two are not interchangeable.
int state_count(const Array& x) {
    const auto n = x.size();
    if (n != model::kStates && n != model::kStatesBiased) {
        throw py::value_error("x: 33 or 36 numbers required");
    }
    return static_cast<int>(n);
}

// Turns a text left by model_error_report into a ValueError. The text is copied and then cleared
// before the throw, so it cannot surface again in a later call on this thread.
void raise_model_error() {
    if (model_error.empty()) return;
    std::string text = "ext: " + model_error;
    model_error.clear();
    throw py::value_error(text + " (fewer than 3 rows)");
}

py::array_t<double> derivative(double t, const Array& x, double u, const Array& p,
                               const Array& ext) {
    const int dimx = state_count(x);
    const double* params = data_of(p, model::kParameters, "p");
    const int rows = rows_of(ext);
    const std::vector<double> EXT = column_major(ext, rows);
    py::array_t<double> dx(dimx);
    // A new NumPy array is not initialised; the zeros give every entry a defined value before the
    // model runs.
    std::fill_n(dx.mutable_data(), dimx, 0.0);
    model_error.clear();
    // `rows` is passed twice because the packed copy has its columns exactly as far apart as it
    // has rows.
    model::DXDT(t, {x.data(), static_cast<std::size_t>(dimx)}, dimx, nullptr, {&u, 1},
                model::Params(params, model::kParameters), EXT, rows, rows,
                {dx.mutable_data(), static_cast<std::size_t>(dimx)}, nullptr, 0);
    // The model returns normally even after reporting an error, so dx may be handed out only after
    // this check.
    raise_model_error();
    return dx;
}

py::array_t<double> outputs(double t, const Array& x, const Array& p, const Array& ext) {
    const int dimx = state_count(x);
    const double* params = data_of(p, model::kParameters, "p");
    const int rows = rows_of(ext);
    const std::vector<double> EXT = column_major(ext, rows);
    py::array_t<double> y(model::kOutputs);
    const double u = 0.0;  // not read by the output equation
    // Removes a text that an earlier call on this thread may have left, which would otherwise be
    // raised for this one.
    model_error.clear();
    model::YOUT(t, {x.data(), static_cast<std::size_t>(dimx)}, dimx, nullptr, {&u, 1},
                model::Params(params, model::kParameters), EXT, rows, rows,
                std::span<double, model::kOutputs>(y.mutable_data(), model::kOutputs));
    raise_model_error();
    return y;
}

// ---- files ----------------------------------------------------------------------

py::tuple read_day(const std::string& folder) {
    auto problem = std::make_unique<opt::Problem>();
    CollectedMessages messages;
    try {
        messages.where = folder;
        // The false makes a missing file an input error; reading a folder from Python creates no
        // files.
        opt::read_day(folder, problem->field, messages, false);
        // From here on an error without detail is about the table, so the prefix changes from the
        // folder to extinp.txt.
        messages.where = folder + "/extinp.txt";
        opt::set_up(*problem, messages);
    } catch (const report::FatalError& e) {
        throw py::value_error(e.what());
    }
    const engine::Field& field = problem->field;
    py::array_t<double> p = vector_copy(field.P.data(), model::kParameters);
    // Sized only after set_up, which settles the row count. The loop below undoes the column
    // layout, so the result has the n x 4 form that the other functions take as ext.
    py::array_t<double> ext({static_cast<py::ssize_t>(field.NEXT), py::ssize_t{4}});
    double* out = ext.mutable_data();
    for (std::size_t r = 0; r < static_cast<std::size_t>(field.NEXT); ++r) {
        for (std::size_t c = 0; c < 4; ++c) out[r * 4 + c] = field.EXT[c * engine::kTableRows + r];
    }
    py::list warnings;
    for (const std::string& w : messages.warnings) warnings.append(w);
    return py::make_tuple(p, ext, warnings);
}

// Records of `length` numbers as the program reads its own files: each
// starts on a new line; an incomplete last one is dropped.
py::array_t<double> read_records(const std::string& name, int length) {
    // Also protects the division by `length` that gives the row count.
    if (length < 1) throw py::value_error("length: 1 or more required");
    // The deleter closes the file on every way out, including the exceptions thrown below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) {
        // Builds the OSError from errno, so no other library call may come between the failed
        // fopen and this line.
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
        throw py::error_already_set();
    }
    input::FreeFormatReader reader(file.get());
    std::vector<double> values;
    std::vector<double> record(static_cast<std::size_t>(length));
    while (true) {
        int got = 0;
        const auto result = reader.read_record(record, got);
        // Leaves before the insert, which is how an incomplete last record is dropped.
        if (result == input::FreeFormatReader::Result::kEndOfFile) break;
        if (result == input::FreeFormatReader::Result::kBadValue) {
            throw py::value_error(input::not_a_number(name, reader));
        }
        if (result == input::FreeFormatReader::Result::kReadError) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
            throw py::error_already_set();
        }
        values.insert(values.end(), record.begin(), record.end());
    }
    // Divides evenly, because only whole records were appended. An empty file gives a 0 x length
    // array.
    const auto rows = static_cast<py::ssize_t>(values.size() / static_cast<std::size_t>(length));
    py::array_t<double> out({rows, static_cast<py::ssize_t>(length)});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// ---- optimizers -----------------------------------------------------------------

// What a run leaves: the result files' content, in memory.
struct Outcome {
    engine::Profile schedule{};
    engine::Trajectory traj;
    double cost = 0.0;
    double initial_cost = 0.0;
    int iterations = 0;
    // One entry per iteration in each; the cost of the initial profile is kept in initial_cost and
    // not in history.
    std::vector<double> history, elapsed;
    std::string stop;
    std::chrono::steady_clock::time_point start;

    // Fills the schedule, trajectory and cost too, so a run that ends before its first iteration
    // still leaves a complete result. The clock starts here, after the initial simulation.
    void started(const engine::Profile& u, const engine::Trajectory& x, double J) {
        schedule = u;
        traj = x;
        cost = initial_cost = J;
        start = std::chrono::steady_clock::now();
    }
    void iterated(int iteration, const engine::Profile& u, const engine::Trajectory& x, double J) {
        schedule = u;
        traj = x;
        cost = J;
        iterations = iteration;
        history.push_back(J);
        // Seconds since started, not since the previous iteration. Time spent in earlier callbacks
        // is included.
        elapsed.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
};

// Calls the caller's callback with the GIL held. True when the run is to
// stop: the callback said so, or it raised (the exception then waits in
// this thread's error indicator until the run is over).
bool callback_stops(const py::object& callback, int iteration, double cost, double gradient,
                    double step, const engine::Profile& u) {
    // Tested before taking the GIL, so a run without a callback never waits for it.
    if (callback.is_none()) return false;
    py::gil_scoped_acquire gil;
    try {
        // The callback gets its own copy of the profile, so changing or keeping that array has no
        // effect on the run.
        py::object said =
            callback(iteration, cost, gradient, step, vector_copy(u.data(), kIntervals));
        // Gives -1 when the truth test itself raises, as for a NumPy array of several elements;
        // that is treated like an exception from the callback. A callback that returns None lets
        // the run go on.
        const int stop = PyObject_IsTrue(said.ptr());
        if (stop < 0) throw py::error_already_set();
        return stop == 1;
    } catch (py::error_already_set& e) {
        // The exception cannot pass through the optimizer here, so it is parked in Python's error
        // indicator and the run is told to stop. optimize raises it once the run has returned.
        e.restore();
        return true;
    }
}

constexpr const char kStoppedByCallback[] = "Stopped: by the callback";

// Connects the classic loop to an Outcome: what the program would print or write to files is kept
// in memory instead.
class Recorder final : public opt::RunObserver {
  public:
    Recorder(Outcome& out, const py::object& callback) : out_(out), callback_(callback) {}
    void started(const engine::Profile& u, const engine::Trajectory& x, double J) override {
        out_.started(u, x, J);
    }
    void stopped(const std::string& line) override { out_.stop = line; }
    bool iterated(const opt::IterationReport& r) override {
        // Recorded before the callback is asked, so the iteration at which it stops the run is
        // part of the result.
        out_.iterated(r.iteration, r.control, r.traj, r.cost);
        if (!callback_stops(callback_, r.iteration, r.cost, r.gradient, r.step, r.control)) {
            return true;
        }
        out_.stop = std::string(kStoppedByCallback) + " after " + std::to_string(r.iteration) +
                    " iterations";
        return false;
    }
    void finished() override {}

  private:
    Outcome& out_;
    // A reference, because copying a py::object changes its reference count, which needs the GIL,
    // and the Recorder is created without it.
    const py::object& callback_;
};

// Thrown to leave minimise_exact, whose report callback returns nothing and so cannot ask for a
// stop. A type of its own keeps it apart from real errors, which pass through run_exact.
struct StopRequested {};

void run_exact(const opt::Problem& problem, const engine::Profile& initial, Outcome& out,
               const py::object& callback) {
    auto run = std::make_unique<opt::ExactRun>();
    run->u = initial;
    try {
        opt::minimise_exact(problem, *run, [&](const opt::ExactRun& r) {
            // The report with iteration 0 is the initial profile: it starts the Outcome and is not
            // shown to the callback.
            if (r.iteration == 0) return out.started(r.u, r.traj, r.cost);
            out.iterated(r.iteration, r.u, r.traj, r.cost);
            const double rms = opt::projected_gradient_rms(r.u, r.g, problem.lower, problem.upper);
            if (callback_stops(callback, r.iteration, r.cost, rms, r.step, r.u)) {
                throw StopRequested{};
            }
        });
    } catch (const StopRequested&) {
        // Set before closing_line, which makes the final text from the run.
        run->stop = kStoppedByCallback;
    }
    out.stop = opt::closing_line(*run);
}

py::dict optimize(const Array& p, const Array& ext, bool exact, const std::optional<Array>& state,
                  const std::optional<Array>& schedule, const py::object& callback) {
    const double* params = data_of(p, model::kParameters, "p");
    const int rows = rows_of(ext);
    const StateArg s = state_of(state);
    auto problem = std::make_unique<opt::Problem>();
    CollectedMessages messages;
    // Set up afresh rather than taken from the pool, so this call has the start-up warnings to
    // return.
    set_up_problem(*problem, params, ext.data(), rows, s.data, s.size, messages);
    engine::Profile initial;
    if (schedule) {
        opt::ScheduleFile flows;
        std::copy_n(data_of(*schedule, kIntervals, "schedule"), kIntervals, flows.flows.begin());
        // Needs the grid and the flow bounds, so it comes after the set-up.
        opt::schedule_on_grid(flows, problem->grid, problem->lower, problem->upper, initial);
    } else {
        opt::CONINI(initial);
    }
    auto out = std::make_unique<Outcome>();
    {
        // Released for the whole run; callback_stops takes the GIL back for the length of each
        // callback.
        py::gil_scoped_release nogil;
        if (exact) {
            run_exact(*problem, initial, *out, callback);
        } else {
            // The backend keeps a reference to the problem, which therefore must outlive it.
            std::unique_ptr<opt::Backend> backend = opt::make_backend(*problem);
            Recorder recorder(*out, callback);
            opt::run(*problem, *backend, initial, recorder);
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();  // raised by the callback

    py::dict d;
    d["schedule"] = vector_copy(out->schedule.data(), kIntervals);
    d["cost"] = out->cost;
    d["initial_cost"] = out->initial_cost;
    d["iterations"] = out->iterations;
    d["history"] = vector_copy(out->history.data(), out->history.size());
    d["elapsed"] = vector_copy(out->elapsed.data(), out->elapsed.size());
    d["times"] = vector_copy(problem->grid.data(), kTimePoints);
    d["temperatures"] = temperatures(out->traj);
    // An empty line means the run recorded no reason for stopping and becomes None.
    d["stop"] = out->stop.empty() ? py::object(py::none()) : py::object(py::str(out->stop));
    py::list warnings;
    for (const std::string& w : messages.warnings) warnings.append(w);
    d["warnings"] = warnings;
    return d;
}

// ---- estimator ------------------------------------------------------------------

// The fit of vantra-estimate on a log held in memory: n x 6 rows of time,
// flow, outlet, irradiance, ambient and inlet. `minutes` 0 fits the whole log.
// `prior`: None, or the numbers of a prior (vantra-estimate --prior-out).
py::dict estimate(const Array& log, const Array& p, double minutes, const std::string& biases,
                  bool fit_factors, const std::optional<Array>& prior) {
    if (log.ndim() != 2 || log.shape(1) != 6) throw py::value_error("log: n x 6 table required");
    std::array<double, model::kParameters> P{};
    std::copy_n(data_of(p, model::kParameters, "p"), model::kParameters, P.begin());
    estimator::EstimateSettings settings;
    settings.window = minutes * 60.0;  // as the program converts --window
    if (!estimator::parse_biases(biases, settings.biases)) {
        throw py::value_error("biases: '" + biases +
                              "' is not a list of irradiance, ambient, inlet, or none");
    }
    settings.heat_transfer = fit_factors;
    // Declared outside the block because settings keeps a pointer to it, which is used until
    // estimate returns.
    estimator::Prior previous;
    if (prior) {
        try {
            prior_from_values(
                std::span<const double, estimator::kPriorValues>(
                    data_of(*prior, estimator::kPriorValues, "prior"), estimator::kPriorValues),
                previous);
        } catch (const std::invalid_argument& e) {
            throw py::value_error(std::string("prior: ") + e.what());
        }
        settings.prior = &previous;
    }
    const auto n = static_cast<std::size_t>(log.shape(0));
    std::vector<estimator::LogRow> rows(n);
    const double* v = log.data();
    // Copies the log into rows of its own, so the fit does not touch the Python array once the GIL
    // is released.
    for (std::size_t r = 0; r < n; ++r, v += 6) rows[r] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    auto result = std::make_unique<estimator::EstimateResult>();
    bool ok = false;
    try {
        estimator::check_rows(rows, 0);  // rows counted as the caller indexes them
        // If the fit throws, unwinding takes the GIL back before the handler below runs.
        py::gil_scoped_release nogil;
        ok = estimator::estimate(P, rows, settings, *result);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(std::string("log: ") + e.what());
    }
    // The layout is that of the 35-number state, temperatures first and then biases, so the array
    // can be passed as `state` to cost, simulate or optimize.
    py::array_t<double> state(kTemps + model::kInputs);
    double* out = state.mutable_data();
    std::copy(result->temps.begin(), result->temps.end(), out);
    std::copy(result->bias.begin(), result->bias.end(), out + kTemps);
    py::dict d;
    // A fit that did not succeed is not raised as an error: the dictionary is filled all the same,
    // and the caller has to look at ok.
    d["ok"] = ok;
    d["state"] = state;
    d["rms"] = result->rms;
    d["samples"] = result->samples;
    d["rows"] = result->rows;
    d["iterations"] = result->iterations;
    d["evaluations"] = result->evaluations;
    d["window"] = py::make_tuple(result->window_start, result->window_end);
    d["stop"] = result->stop;
    d["heat_transfer"] = result->heat_transfer;
    d["heat_transfer_spread"] = result->heat_transfer_spread;
    d["factor_identified"] = result->factor_identified;
    const auto fitted = estimator::scaled_parameters(P, result->heat_transfer);
    d["parameters"] = vector_copy(fitted.data(), model::kParameters);
    const auto memory = estimator::prior_values(result->memory);
    // The same kPriorValues numbers that `prior` takes, so one fit's memory can be given to the
    // next.
    d["memory"] = vector_copy(memory.data(), estimator::kPriorValues);
    return d;
}

// The numbers of a prior file, read and checked as vantra-estimate --prior does.
py::array_t<double> read_prior(const std::string& name) {
    estimator::Prior prior;
    try {
        estimator::read_prior(name, prior);
    } catch (const report::FatalError& e) {
        // The program would end on this error; here it becomes a ValueError with the same text.
        throw py::value_error(e.what());
    }
    const auto v = estimator::prior_values(prior);
    return vector_copy(v.data(), estimator::kPriorValues);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() =
        "The vantra program's model, engine, optimizers and estimator; use the vantra package.";
    using py::arg;
    // No argument has a default, so callers must pass each one, with None for an absent state,
    // schedule, callback or prior.
    m.def("read_day", &read_day, arg("folder"));
    m.def("read_records", &read_records, arg("name"), arg("length"));
    m.def("derivative", &derivative, arg("t"), arg("x"), arg("u"), arg("p"), arg("ext"));
    m.def("outputs", &outputs, arg("t"), arg("x"), arg("p"), arg("ext"));
    m.def("cost", &cost, arg("u"), arg("p"), arg("ext"), arg("state"), arg("gradient"));
    m.def("simulate", &simulate, arg("u"), arg("p"), arg("ext"), arg("state"));
    m.def("optimize", &optimize, arg("p"), arg("ext"), arg("exact"), arg("state"), arg("schedule"),
          arg("callback"));
    m.def("estimate", &estimate, arg("log"), arg("p"), arg("minutes"), arg("biases"),
          arg("fit_factors"), arg("prior"));
    m.def("read_prior", &read_prior, arg("name"));
    // Exported from the engine's and the settings' own constants, so Python code can use them
    // without repeating the numbers.
    m.attr("INTERVALS") = kIntervals;
    m.attr("LOWER_FLOW") = settings::kLowerFlow;
    m.attr("UPPER_FLOW") = settings::kUpperFlow;
    m.attr("INTERVAL_LENGTH") = settings::kIntervalLength;
    m.attr("TABLE_ROWS") = engine::kTableRows;
}
