// The simulated loop against the planner's own integration: the same model,
// finer steps, and the irradiance bias the sensors do not see.
#include <gtest/gtest.h>

#include <cmath>

#include "fieldbus/register_map.hpp"
#include "support/example.hpp"
#include "vantra-plant/loop.hpp"

namespace {

// Checks plant::Loop against the engine's own model on the bundled day that day() hands out. A
// loop is built from a field, a start time, an irradiance bias and a flow, then advanced by
// step(), half a plant second at a time, with its outlet and sensors read in between.
// planner_outlet integrates the same model from the loop's temperatures at the planner's step
// sizes, as a reference. The last two tests need no loop: they try plant::accepted_flow on numbers
// around the flow bounds and on setpoints read back from encoded registers.
const engine::Field& day() {
    return testing_support::example_problem().field;
}

// The planner's way: 2 s RK4 steps, no bias, from the loop's temperatures.
double planner_outlet(const engine::FieldState& from, double t0, double seconds, double flow) {
    // A copy, so that the step sizes set here do not reach the field the other tests use.
    engine::Field field = day();
    field.steps = {2.0, 2.0};
    double w[engine::kZ] = {};
    std::copy(from.begin(), from.end(), w);
    const std::array<double, 1> u = {flow};
    auto rhs = [&](int n, double t, const double* y, double* d) {
        engine::CFLXU(field, u, n, t, y, d);
    };
    double t = t0, tend = t0 + seconds;
    int status = 1;
    engine::IVPRK(status, engine::kZ, rhs, t, tend, w, field.steps);
    return w[engine::kTemps - 1];
}

TEST(Loop, UnbiasedFollowsThePlannersModel) {
    const double start = 40200.0;
    plant::Loop loop(day(), start, 0.0, 0.005);
    const engine::FieldState x0 = loop.temperatures();
    for (int k = 0; k < 1200; ++k) loop.step();  // 10 minutes
    EXPECT_DOUBLE_EQ(loop.time(), start + 600.0);
    const double planner = planner_outlet(x0, start, 600.0, 0.005);
    EXPECT_NEAR(loop.outlet(), planner, 0.05);
    // Equality would mean that both sides ran the same integration, and the closeness above would
    // then prove nothing.
    EXPECT_NE(loop.outlet(), planner) << "the steps must differ";
}

TEST(Loop, BiasCoolsTheLoopTheSensorsDoNotSee) {
    const double start = 40200.0;
    plant::Loop clean(day(), start, 0.0, 0.005), dirty(day(), start, -100.0, 0.005);
    EXPECT_LT(dirty.outlet(), clean.outlet() - 5.0) << "warmed up under the bias";
    for (int k = 0; k < 240; ++k) {
        clean.step();
        dirty.step();
    }
    EXPECT_LT(dirty.outlet(), clean.outlet() - 5.0);
    // Both loops stand at the same time, and the sensors report the table's irradiance without the
    // bias.
    EXPECT_EQ(dirty.sensors(), clean.sensors());
}

TEST(Loop, SensorsReadTheTable) {
    const engine::Field& f = day();
    plant::Loop loop(f, f.EXT[2], 0.0, plant::kInitialFlow);
    // EXT is stored by columns, kTableRows apart; column 0 holds the times, so input c is column c
    // + 1. Row 2 is checked before a step is taken. The exact comparison of times holds only while
    // the table's times fall on the loop's steps.
    for (int row = 2; row < 6; ++row) {
        while (loop.time() < f.EXT[row]) loop.step();
        ASSERT_EQ(loop.time(), f.EXT[row]);
        const plant::Inputs in = loop.sensors();
        for (int c = 0; c < model::kInputs; ++c) {
            EXPECT_DOUBLE_EQ(in[c],
                             f.EXT[static_cast<std::size_t>(c + 1) * engine::kTableRows + row]);
        }
    }
}

TEST(Loop, MoreFlowCoolsTheOutlet) {
    plant::Loop slow(day(), 40200.0, 0.0, 0.004), fast(day(), 40200.0, 0.0, 0.004);
    // Both loops warm up at 0.004 and part only here, so the difference after 300 s comes from the
    // flow alone.
    fast.set_flow(0.008);
    for (int k = 0; k < 600; ++k) {
        slow.step();
        fast.step();
    }
    EXPECT_LT(fast.outlet(), slow.outlet() - 10.0);
    EXPECT_EQ(fast.flow(), 0.008);
}

TEST(Loop, AcceptedFlows) {
    struct Case {
        double setpoint, flow;  // NaN: refused
    };
    const double refused = std::nan("");
    const Case cases[] = {
        {0.002, 0.002},
        {0.004, 0.004},
        {0.012, 0.012},
        {static_cast<float>(0.002), static_cast<float>(0.002)},
        // Outside the bounds by a float32's rounding or a scale's step: a
        // PLC checking the bounds in doubles refuses them.
        {static_cast<float>(0.012), refused},
        {0.0019999999, refused},
        {0.0120024, refused},
        {0.0019998, refused},
        {0.0019, refused},
        {0.0121, refused},
        {-0.004, refused},
        {0.0, refused},
        {std::nan(""), refused},
        {HUGE_VAL, refused},
    };
    for (const Case& c : cases) {
        const double flow = plant::accepted_flow(c.setpoint);
        // NaN equals nothing, itself included, so a refusal needs its own check.
        if (std::isnan(c.flow)) {
            EXPECT_TRUE(std::isnan(flow)) << c.setpoint;
        } else {
            EXPECT_EQ(flow, c.flow) << c.setpoint;
        }
    }
}

// What the controller writes (fieldbus::write_setpoint) is what the loop
// takes: for every kind of setpoint register, the bounds and the flows
// between go out as raw values the loop applies as read.
TEST(Loop, TakesEverySetpointTheControllerWrites) {
    using fieldbus::Type;
    // The scales are chosen to miss the bounds. With int16 at 0.00010002, 0.012 is nearest to raw
    // 120, which reads 0.0120024 and is refused; encode_within has to give 119, which reads
    // 0.01190238.
    const fieldbus::Register registers[] = {
        {fieldbus::Table::holding, 0, Type::float32, fieldbus::WordOrder::high_first},
        {fieldbus::Table::holding, 0, Type::float64, fieldbus::WordOrder::low_first, 0.001, 0},
        {fieldbus::Table::holding, 0, Type::int16, fieldbus::WordOrder::low_first, 0.00010002, 0},
        {fieldbus::Table::holding, 0, Type::uint16, fieldbus::WordOrder::low_first, 0.00001,
         -0.0000002},
        {fieldbus::Table::holding, 0, Type::int32, fieldbus::WordOrder::high_first, -3e-7, 0.02},
    };
    for (const auto& r : registers) {
        for (int k = 0; k <= 100; ++k) {
            const double flow =
                plant::kLowerFlow + (plant::kUpperFlow - plant::kLowerFlow) * k / 100;
            uint16_t words[4];
            ASSERT_TRUE(
                fieldbus::encode_within(r, flow, plant::kLowerFlow, plant::kUpperFlow, words));
            const double q = fieldbus::decode(r, words);
            // Compared with q and not with flow, since the register's resolution moves the value.
            // A refused q comes back as NaN and fails here too.
            EXPECT_EQ(plant::accepted_flow(q), q) << fieldbus::name(r.type) << " " << flow;
        }
    }
}

}  // namespace
