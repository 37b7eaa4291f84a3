// The plug-ins' gateways, loaded into the test host as a real host loads them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/adjoint.hpp"
#include "fake_host.hpp"
#include "model/field_model.hpp"
#include "support/example.hpp"

namespace {

using fake_host::Plugin;

std::vector<double> read_numbers(const std::string& name) {
    std::ifstream in(std::string(VANTRA_EXAMPLE_DIR) + "/" + name);
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    return v;
}

// The example day: parameters, and the table of samples in host layout.
struct Example {
    std::vector<double> p = read_numbers("pv.txt");
    std::vector<double> ext;  // n x 4, column-major
    std::size_t rows = 0;
    Example() {
        const std::vector<double> rowwise = read_numbers("extinp.txt");
        rows = rowwise.size() / 4;
        ext.resize(rows * 4);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < 4; ++c) ext[c * rows + r] = rowwise[r * 4 + c];
    }
    // The first `n` rows, still n x 4 column-major.
    std::vector<double> head(std::size_t n) const {
        std::vector<double> h(n * 4);
        for (std::size_t c = 0; c < 4; ++c)
            for (std::size_t r = 0; r < n; ++r) h[c * n + r] = ext[c * rows + r];
        return h;
    }
};
const Example& example() {
    static const Example e;
    return e;
}

// Metal 180, 183, ..; fluid 170, 172.5, ..; cost 0; biases when asked.
std::vector<double> state(std::size_t dimx, std::vector<double> bias = {0, 0, 0}) {
    std::vector<double> x(dimx, 0.0);
    for (int i = 0; i < 16; ++i) {
        x[i] = 180.0 + 3.0 * i;
        x[16 + i] = 170.0 + 2.5 * i;
    }
    for (std::size_t j = 33; j < dimx; ++j) x[j] = bias[j - 33];
    return x;
}

constexpr double kT = 45007.5;
constexpr double kFlow = 0.006;

// The six inputs of a well-formed call, to be spoiled one at a time.
std::vector<const mxArray*> good_args(std::size_t dimx = 33) {
    const Example& e = example();
    return {fake_host::scalar(kT),  fake_host::column(state(dimx)),
            fake_host::make(0, 0),  fake_host::scalar(kFlow),
            fake_host::column(e.p), fake_host::make(e.rows, 4, HostClass::Double, e.ext)};
}

struct PluginUnderTest {
    const char* name;
    const char* path;
    const char* count_message;
    const char* output_message;
    const char* no_data_message;
};
const PluginUnderTest kMobrek = {
    "mobrek", VANTRA_TEST_MOBREK, "  MOBREK requires 6 or 7 input arguments.",
    "  MOBREK requires 1 output argument.", "ERROR IN DXDT: NO EXTERNAL DATA"};
const PluginUnderTest kFyrlan = {
    "fyrlan", VANTRA_TEST_FYRLAN, "  FYRLAN requires 6 input arguments.",
    "  FYRLAN requires 1 output argument.", "ERROR IN YOUT: NO EXTERNAL DATA"};
void PrintTo(const PluginUnderTest& p, std::ostream* os) {
    *os << p.name;
}

std::string class_message(int arg) {
    return "  Class mismatch argument " + std::to_string(arg) +
           ": real, dense double array required";
}

class Gateway : public ::testing::TestWithParam<PluginUnderTest> {
  protected:
    void SetUp() override { fake_host::reset(); }
    void TearDown() override { fake_host::reset(); }
    Plugin plugin_{GetParam().path};
};

// Refusals common to both plug-ins, each with whether the result array had
// already been created when the check failed.
TEST_P(Gateway, RefusesInCheckOrder) {
    const PluginUnderTest& pu = GetParam();
    using Spoil = std::function<void(std::vector<const mxArray*>&)>;
    auto complex_scalar = [] {
        mxArray* a = fake_host::scalar(1.0);
        a->complex = true;
        return a;
    };
    auto sparse_params = [] {
        mxArray* a = fake_host::column(example().p);
        a->sparse = true;
        return a;
    };
    struct Case {
        const char* what;
        int nlhs;
        Spoil spoil;
        std::string message;
        bool result_created;
    } cases[] = {
        {"no inputs", 1, [](auto& a) { a.clear(); }, pu.count_message, false},
        {"five inputs", 1, [](auto& a) { a.pop_back(); }, pu.count_message, false},
        {"five inputs, no result", 0, [](auto& a) { a.pop_back(); }, pu.count_message, false},
        {"no result", 0, [](auto&) {}, pu.output_message, false},
        {"two results", 2, [](auto&) {}, pu.output_message, false},
        {"t 1 x 2", 1, [](auto& a) { a[0] = fake_host::make(1, 2); }, "  Size mismatch argument 1",
         false},
        {"t empty, x wrong too", 1,
         [](auto& a) {
             a[0] = fake_host::make(0, 0);
             a[1] = fake_host::make(1, 33);
         },
         "  Size mismatch argument 1", false},
        {"x 1 x 33", 1, [](auto& a) { a[1] = fake_host::make(1, 33); },
         "  Size mismatch argument 2", false},
        {"x 34 x 1", 1, [](auto& a) { a[1] = fake_host::make(34, 1); },
         "  Size mismatch argument 2", false},
        {"x 35 x 1", 1, [](auto& a) { a[1] = fake_host::make(35, 1); },
         "  Size mismatch argument 2", false},
        {"x 33 x 2", 1, [](auto& a) { a[1] = fake_host::make(33, 2); },
         "  Size mismatch argument 2", false},
        {"u 2 x 1", 1, [](auto& a) { a[3] = fake_host::make(2, 1); }, "  Size mismatch argument 4",
         true},
        {"p 1 x 18", 1, [](auto& a) { a[4] = fake_host::make(1, 18); },
         "  Size mismatch argument 5", true},
        {"p 17 x 1", 1, [](auto& a) { a[4] = fake_host::make(17, 1); },
         "  Size mismatch argument 5", true},
        {"ext 4 x 3", 1, [](auto& a) { a[5] = fake_host::make(4, 3); },
         "  Size mismatch argument 6", true},
        {"ext 0 x 0", 1, [](auto& a) { a[5] = fake_host::make(0, 0); },
         "  Size mismatch argument 6", true},
        {"ext 0 x 4", 1, [](auto& a) { a[5] = fake_host::make(0, 4); }, pu.no_data_message, true},
        {"ext 1 x 4", 1, [](auto& a) { a[5] = fake_host::make(1, 4); }, pu.no_data_message, true},
        {"ext 2 x 4", 1,
         [](auto& a) { a[5] = fake_host::make(2, 4, HostClass::Double, example().head(2)); },
         pu.no_data_message, true},
        // Class checks come after every size check.
        {"int32 t, u 2 x 1", 1,
         [](auto& a) {
             a[0] = fake_host::make(1, 1, HostClass::Int32);
             a[3] = fake_host::make(2, 1);
         },
         "  Size mismatch argument 4", true},
        {"char x", 1, [](auto& a) { a[1] = fake_host::make(33, 1, HostClass::Char); },
         class_message(2), true},
        {"int32 t", 1, [](auto& a) { a[0] = fake_host::make(1, 1, HostClass::Int32); },
         class_message(1), true},
        {"single t", 1, [](auto& a) { a[0] = fake_host::make(1, 1, HostClass::Single); },
         class_message(1), true},
        {"logical x", 1, [](auto& a) { a[1] = fake_host::make(33, 1, HostClass::Logical); },
         class_message(2), true},
        {"complex u", 1, [&](auto& a) { a[3] = complex_scalar(); }, class_message(4), true},
        {"sparse p", 1, [&](auto& a) { a[4] = sparse_params(); }, class_message(5), true},
        {"cell ext", 1, [](auto& a) { a[5] = fake_host::make(3, 4, HostClass::Cell); },
         class_message(6), true},
        {"struct u, cell ext", 1,
         [](auto& a) {
             a[3] = fake_host::make(1, 1, HostClass::Struct);
             a[5] = fake_host::make(3, 4, HostClass::Cell);
         },
         class_message(4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host::reset();
        std::vector<const mxArray*> args = good_args();
        c.spoil(args);
        const Plugin::Outcome out = plugin_.call(c.nlhs, args);
        EXPECT_EQ(out.error, c.message);
        EXPECT_EQ(fake_host::log().results_created, c.result_created ? 1 : 0);
    }
}

TEST_P(Gateway, ThirdInputIsNeverExamined) {
    const Plugin::Outcome reference = plugin_.call(1, good_args());
    ASSERT_FALSE(reference.failed()) << reference.error;
    const HostClass classes[] = {HostClass::Double, HostClass::Int32,  HostClass::Char,
                                 HostClass::Cell,   HostClass::Struct, HostClass::Handle};
    for (HostClass cls : classes) {
        for (std::size_t m : {0u, 1u, 7u}) {
            fake_host::reset();
            std::vector<const mxArray*> args = good_args();
            args[2] = fake_host::make(m, 3, cls);
            const Plugin::Outcome out = plugin_.call(1, args);
            EXPECT_EQ(out.error, "");
            EXPECT_EQ(out.result, reference.result);
            for (const mxArray* asked : fake_host::log().data_requests) EXPECT_NE(asked, args[2]);
        }
    }
}

TEST_P(Gateway, ThreeRowsAreEnough) {
    std::vector<const mxArray*> args = good_args();
    args[5] = fake_host::make(3, 4, HostClass::Double, example().head(3));
    const Plugin::Outcome out = plugin_.call(1, args);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.result.size(), std::string(GetParam().name) == "mobrek" ? 33u : 4u);
}

INSTANTIATE_TEST_SUITE_P(Plugins, Gateway, ::testing::Values(kMobrek, kFyrlan),
                         [](const auto& info) { return std::string(info.param.name); });

class Mobrek : public ::testing::Test {
  protected:
    void SetUp() override { fake_host::reset(); }
    void TearDown() override { fake_host::reset(); }
    Plugin plugin_{VANTRA_TEST_MOBREK};

    // The model called directly on the same data.
    static std::vector<double> dxdt(const std::vector<double>& x) {
        const Example& e = example();
        std::vector<double> dx(x.size(), 0.0);
        const double u = kFlow;
        model::DXDT(kT, x, static_cast<int>(x.size()), nullptr, {&u, 1},
                    model::Params(e.p.data(), 18), e.ext, static_cast<int>(e.rows),
                    static_cast<int>(e.rows), dx, nullptr, 0);
        return dx;
    }
};

TEST_F(Mobrek, MatchesIndependentReferenceValues) {
    const Plugin::Outcome out = plugin_.call(1, good_args());
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.result.size(), 33u);
    EXPECT_EQ(out.result[0], 0.59785934751084202);
    EXPECT_EQ(out.result[15], 0.24374259135046247);
    EXPECT_EQ(out.result[16], -1.6814836111298048);
    EXPECT_EQ(out.result[31], 0.30271369967751893);
    EXPECT_EQ(out.result[32], 173263.6638960464);
}

TEST_F(Mobrek, ThirtySixStatesAddBiasesAndReturnZeroForThem) {
    struct Case {
        std::vector<double> bias;
    } cases[] = {{{0, 0, 0}}, {{-120.0, 3.5, 12.25}}};
    for (const Case& c : cases) {
        std::vector<const mxArray*> args = good_args();
        args[1] = fake_host::column(state(36, c.bias));
        const Plugin::Outcome out = plugin_.call(1, args);
        ASSERT_EQ(out.error, "");
        std::vector<double> expected = dxdt(state(36, c.bias));
        EXPECT_EQ(out.result, expected);
        EXPECT_EQ(std::vector<double>(out.result.end() - 3, out.result.end()),
                  std::vector<double>(3, 0.0));
    }
    // Zero biases give the 33-state result in the first 33 entries.
    std::vector<const mxArray*> args = good_args();
    args[1] = fake_host::column(state(36));
    const std::vector<double> biased = plugin_.call(1, args).result;
    EXPECT_EQ(std::vector<double>(biased.begin(), biased.begin() + 33), dxdt(state(33)));
}

TEST_F(Mobrek, SeventhInputMustBeScalarButItsValueIsIgnored) {
    const std::vector<double> reference = plugin_.call(1, good_args()).result;
    for (double v : {0.0, 1.0, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
        std::vector<const mxArray*> args = good_args();
        args.push_back(fake_host::scalar(v));
        EXPECT_EQ(plugin_.call(1, args).result, reference);
    }
    struct Case {
        const char* what;
        mxArray* a7;
        std::vector<const mxArray*> args;
        std::string message;
    } cases[] = {
        {"1 x 2, t wrong too", fake_host::make(1, 2), good_args(), "  Size mismatch argument 7"},
        {"empty", fake_host::make(0, 0), good_args(), "  Size mismatch argument 7"},
        {"int32 scalar", fake_host::make(1, 1, HostClass::Int32), good_args(), class_message(7)},
        {"cell 1 x 1", fake_host::make(1, 1, HostClass::Cell), good_args(), class_message(7)},
    };
    cases[0].args[0] = fake_host::make(2, 2);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.args.push_back(c.a7);
        EXPECT_EQ(plugin_.call(1, c.args).error, c.message);
        c.args.push_back(fake_host::scalar(0));
        EXPECT_EQ(plugin_.call(1, c.args).error, kMobrek.count_message);
    }
}

TEST(Fyrlan, OutletAndInputsShiftedByBiases) {
    fake_host::reset();
    const Plugin plugin(VANTRA_TEST_FYRLAN);
    const Plugin::Outcome plain = plugin.call(1, good_args());
    ASSERT_EQ(plain.error, "");
    ASSERT_EQ(plain.result.size(), 4u);
    EXPECT_EQ(plain.result[0], state(33)[31]);

    const std::vector<double> bias = {-120.0, 3.5, 12.25};
    std::vector<const mxArray*> args = good_args();
    args[1] = fake_host::column(state(36, bias));
    const Plugin::Outcome biased = plugin.call(1, args);
    ASSERT_EQ(biased.error, "");
    EXPECT_EQ(biased.result[0], plain.result[0]);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(biased.result[1 + j], plain.result[1 + j] + bias[j]);

    // Inputs from the seventh on are never looked at, whatever they are.
    args = good_args();
    args.push_back(fake_host::make(5, 5, HostClass::Cell));
    args.push_back(fake_host::make(0, 0, HostClass::Handle));
    args.push_back(fake_host::make(2, 2, HostClass::Char));
    const std::size_t requests_before = fake_host::log().data_requests.size();
    const Plugin::Outcome extra = plugin.call(1, args);
    EXPECT_EQ(extra.result, plain.result);
    for (std::size_t i = requests_before; i < fake_host::log().data_requests.size(); ++i) {
        for (std::size_t k = 6; k < args.size(); ++k) {
            EXPECT_NE(fake_host::log().data_requests[i], args[k]);
        }
    }
    fake_host::reset();
}

// ---- vantra_cost -------------------------------------------------------------

std::vector<double> start_schedule() {
    return std::vector<double>(engine::kIntervals, 0.004);
}

// Every flow different, two outside the bounds vantra keeps to.
std::vector<double> ramp_schedule() {
    std::vector<double> u(engine::kIntervals);
    for (int k = 0; k < engine::kIntervals; ++k) u[k] = 0.002 + 0.01 * k / 179.0;
    u[6] = 0.0005;
    u[99] = 0.015;
    return u;
}

std::vector<const mxArray*> cost_args(const std::vector<double>& u = start_schedule()) {
    const Example& e = example();
    return {fake_host::column(u), fake_host::column(e.p),
            fake_host::make(e.rows, 4, HostClass::Double, e.ext)};
}

// What vantra computes for u on the example files: its own start-up, SYSINT
// and the exact gradient on that problem.
struct Reference {
    double J = 0.0;
    engine::Profile g{};
    engine::Trajectory traj;
};
std::unique_ptr<Reference> reference(const std::vector<double>& u) {
    const opt::Problem& problem = testing_support::example_problem();
    engine::Profile profile;
    std::copy(u.begin(), u.end(), profile.begin());
    auto r = std::make_unique<Reference>();
    engine::SYSINT(problem.field, problem.x0, profile, problem.grid, r->traj, r->J);
    double J = 0.0;
    engine::CostGradient(problem.field, problem.x0, problem.grid).evaluate(profile, J, &r->g);
    return r;
}

std::vector<double> values(const mxArray* a, std::size_t m, std::size_t n) {
    EXPECT_EQ(a->m, m);
    EXPECT_EQ(a->n, n);
    return a->re;
}

class VantraCost : public ::testing::Test {
  protected:
    void SetUp() override { fake_host::reset(); }
    void TearDown() override { fake_host::reset(); }
    Plugin plugin_{VANTRA_TEST_VANTRA_COST};
};

// Sizes, then classes, then values; nothing is created for a refused call.
TEST_F(VantraCost, RefusesBeforeCreatingAnything) {
    using Spoil = std::function<void(std::vector<const mxArray*>&)>;
    auto flows_with = [](int k, double v) {
        std::vector<double> u = start_schedule();
        u[k] = v;
        return fake_host::column(u);
    };
    auto table_of = [](std::size_t rows) {
        std::vector<double> t(rows * 4, 1.0);
        for (std::size_t r = 0; r < rows; ++r) t[r] = 39600.0 + 15.0 * r;
        return fake_host::make(rows, 4, HostClass::Double, t);
    };
    auto first_time = [](double v) {
        mxArray* a = fake_host::make(example().rows, 4, HostClass::Double, example().ext);
        a->re[0] = v;
        return a;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string flow_rule = ": flows must be positive and finite";
    struct Case {
        const char* what;
        int nlhs;
        Spoil spoil;
        std::string message;
    } cases[] = {
        {"no inputs", 1, [](auto& a) { a.clear(); },
         "  VANTRA_COST requires 3 or 4 input arguments."},
        {"two inputs", 1, [](auto& a) { a.pop_back(); },
         "  VANTRA_COST requires 3 or 4 input arguments."},
        {"five inputs, four results", 4,
         [](auto& a) {
             a.push_back(fake_host::make(32, 1));
             a.push_back(fake_host::scalar(1));
         },
         "  VANTRA_COST requires 3 or 4 input arguments."},
        {"x0 33 x 1", 1, [](auto& a) { a.push_back(fake_host::make(33, 1)); },
         "  Size mismatch argument 4"},
        {"x0 1 x 36", 1, [](auto& a) { a.push_back(fake_host::make(1, 36)); },
         "  Size mismatch argument 4"},
        {"single x0", 1, [](auto& a) { a.push_back(fake_host::make(35, 1, HostClass::Single)); },
         class_message(4)},
        {"x0 with inf", 1,
         [&](auto& a) {
             mxArray* x = fake_host::make(35, 1);
             x->re[33] = inf;
             a.push_back(x);
         },
         "  Entry 34 of argument 4 is inf: the state must be finite"},
        {"four results", 4, [](auto&) {}, "  VANTRA_COST gives at most 3 output arguments."},
        {"u 179 x 1", 1, [](auto& a) { a[0] = fake_host::make(179, 1); },
         "  Size mismatch argument 1"},
        {"u 180 x 2", 1, [](auto& a) { a[0] = fake_host::make(180, 2); },
         "  Size mismatch argument 1"},
        {"u 1 x 181", 1, [](auto& a) { a[0] = fake_host::make(1, 181); },
         "  Size mismatch argument 1"},
        {"u 0 x 0, p wrong too", 1,
         [](auto& a) {
             a[0] = fake_host::make(0, 0);
             a[1] = fake_host::make(1, 18);
         },
         "  Size mismatch argument 1"},
        {"p 1 x 18", 1, [](auto& a) { a[1] = fake_host::make(1, 18); },
         "  Size mismatch argument 2"},
        {"p 19 x 1", 1, [](auto& a) { a[1] = fake_host::make(19, 1); },
         "  Size mismatch argument 2"},
        {"ext 725 x 3", 1, [](auto& a) { a[2] = fake_host::make(725, 3); },
         "  Size mismatch argument 3"},
        {"ext 0 x 4", 1, [&](auto& a) { a[2] = table_of(0); },
         "  Argument 3 has 0 rows: more than 2 external data points required"},
        {"ext 2 x 4", 1, [&](auto& a) { a[2] = table_of(2); },
         "  Argument 3 has 2 rows: more than 2 external data points required"},
        {"ext 1031 x 4", 1, [&](auto& a) { a[2] = table_of(1031); },
         "  Argument 3 has 1031 rows: at most 1030 external data points allowed"},
        {"int32 u, ext 2 x 4", 1,
         [&](auto& a) {
             a[0] = fake_host::make(180, 1, HostClass::Int32);
             a[2] = table_of(2);
         },
         "  Argument 3 has 2 rows: more than 2 external data points required"},
        {"single u", 1, [](auto& a) { a[0] = fake_host::make(180, 1, HostClass::Single); },
         class_message(1)},
        {"logical p", 1, [](auto& a) { a[1] = fake_host::make(18, 1, HostClass::Logical); },
         class_message(2)},
        {"cell ext", 1, [](auto& a) { a[2] = fake_host::make(3, 4, HostClass::Cell); },
         class_message(3)},
        {"sparse ext, char p", 1,
         [](auto& a) {
             mxArray* t = fake_host::make(example().rows, 4, HostClass::Double, example().ext);
             t->sparse = true;
             a[2] = t;
             a[1] = fake_host::make(18, 1, HostClass::Char);
         },
         class_message(2)},
        {"complex u, zero flow", 1,
         [&](auto& a) {
             mxArray* u = flows_with(0, 0.0);
             u->complex = true;
             a[0] = u;
         },
         class_message(1)},
        {"u(1) = 0", 1, [&](auto& a) { a[0] = flows_with(0, 0.0); },
         "  Flow 1 of argument 1 is 0" + flow_rule},
        {"u(5) = -0", 1, [&](auto& a) { a[0] = flows_with(4, -0.0); },
         "  Flow 5 of argument 1 is -0" + flow_rule},
        {"u(180) = -0.001", 1, [&](auto& a) { a[0] = flows_with(179, -0.001); },
         "  Flow 180 of argument 1 is -0.001" + flow_rule},
        {"u(90) = NaN", 1, [&](auto& a) { a[0] = flows_with(89, nan); },
         "  Flow 90 of argument 1 is nan" + flow_rule},
        {"u(3) = Inf, first time NaN", 1,
         [&](auto& a) {
             a[0] = flows_with(2, inf);
             a[2] = first_time(nan);
         },
         "  Flow 3 of argument 1 is inf" + flow_rule},
        {"first time NaN", 1, [&](auto& a) { a[2] = first_time(nan); },
         "  First time of argument 3 is nan: it must be finite"},
        {"first time -Inf", 1, [&](auto& a) { a[2] = first_time(-inf); },
         "  First time of argument 3 is -inf: it must be finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host::reset();
        std::vector<const mxArray*> args = cost_args();
        c.spoil(args);
        const Plugin::Outcome out = plugin_.call(c.nlhs, args);
        EXPECT_EQ(out.error, c.message);
        EXPECT_EQ(fake_host::log().results_created, 0);
    }
}

// J bit for bit as vantra's simulation gives it, g as the engine's exact
// gradient, X as the trajectory; with any number of results and u as a row.
TEST_F(VantraCost, GivesWhatVantraComputes) {
    for (const std::vector<double>& u : {start_schedule(), ramp_schedule()}) {
        const std::unique_ptr<Reference> ref = reference(u);
        const std::vector<double> g(ref->g.begin(), ref->g.end());
        const std::vector<double> X(ref->traj.v.begin(), ref->traj.v.end());
        for (int nlhs = 0; nlhs <= 3; ++nlhs) {
            for (bool row : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << "u[0] " << u[0] << ", nlhs " << nlhs << (row ? ", row u" : ""));
                fake_host::reset();
                std::vector<const mxArray*> args = cost_args(u);
                if (row) args[0] = fake_host::make(1, u.size(), HostClass::Double, u);
                const Plugin::Outcome out = plugin_.call(nlhs, args);
                ASSERT_EQ(out.error, "");
                ASSERT_EQ(out.results.size(), static_cast<std::size_t>(std::max(nlhs, 1)));
                EXPECT_EQ(values(out.results[0], 1, 1), std::vector<double>{ref->J});
                if (nlhs >= 2) {
                    EXPECT_EQ(values(out.results[1], 180, 1), g);
                }
                if (nlhs >= 3) {
                    EXPECT_EQ(values(out.results[2], 181, 32), X);
                }
            }
        }
    }
    const Plugin::Outcome out = plugin_.call(3, cost_args());
    ASSERT_EQ(out.error, "");
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out.results[2]->re[i * 181], 148.0);
}

// The engine's table holds 1030 rows: a full one is taken, and rows past the
// horizon do not change the cost.
TEST_F(VantraCost, TakesAFullTable) {
    const Example& e = example();
    const std::size_t rows = engine::kTableRows;
    std::vector<double> table(rows * 4);
    for (std::size_t c = 0; c < 4; ++c) {
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t from = r < e.rows ? r : e.rows - 1;
            table[c * rows + r] = e.ext[c * e.rows + from];
            if (c == 0 && r >= e.rows) table[r] = e.ext[e.rows - 1] + 15.0 * (r - e.rows + 1);
        }
    }
    std::vector<const mxArray*> args = cost_args();
    args[2] = fake_host::make(rows, 4, HostClass::Double, table);
    const Plugin::Outcome out = plugin_.call(1, args);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.result, std::vector<double>{reference(start_schedule())->J});
}

// The plug-in keeps the last loop and table between calls: a call with other
// parameters or another table must not be answered from them.
TEST_F(VantraCost, EachCallUsesItsOwnParametersAndTable) {
    const Example& e = example();
    const opt::Problem& base = testing_support::example_problem();
    const std::vector<double> u = ramp_schedule();
    engine::Profile profile;
    std::copy(u.begin(), u.end(), profile.begin());
    const auto cost_of = [&](const opt::Problem& problem) {
        auto traj = std::make_unique<engine::Trajectory>();
        double J = 0.0;
        engine::SYSINT(problem.field, problem.x0, profile, problem.grid, *traj, J);
        return J;
    };
    auto other_p = std::make_unique<opt::Problem>(base);
    other_p->field.P[0] *= 1.1;
    std::vector<double> p = e.p;
    p[0] = other_p->field.P[0];
    auto other_table = std::make_unique<opt::Problem>(base);
    other_table->field.EXT[engine::kTableRows + 40] += 100.0;  // irradiance of row 41
    std::vector<double> ext = e.ext;
    ext[e.rows + 40] = other_table->field.EXT[engine::kTableRows + 40];

    const struct {
        const char* what;
        const mxArray* p;
        const mxArray* ext;
        double expected;
    } calls[] = {
        {"example", fake_host::column(e.p), fake_host::make(e.rows, 4, HostClass::Double, e.ext),
         cost_of(base)},
        {"other parameters", fake_host::column(p),
         fake_host::make(e.rows, 4, HostClass::Double, e.ext), cost_of(*other_p)},
        {"other table", fake_host::column(e.p), fake_host::make(e.rows, 4, HostClass::Double, ext),
         cost_of(*other_table)},
        {"example again", fake_host::column(e.p),
         fake_host::make(e.rows, 4, HostClass::Double, e.ext), cost_of(base)},
    };
    for (const auto& c : calls) {
        const Plugin::Outcome out = plugin_.call(1, {fake_host::column(u), c.p, c.ext});
        ASSERT_EQ(out.error, "") << c.what;
        EXPECT_EQ(out.result, std::vector<double>{c.expected}) << c.what;
    }
}

}  // namespace
