// The controller's loop: samples, periods, the computation on a thread of
// its own under a time budget, reconnection, and the setpoint that goes out.
// The fieldbus is behind `Bus`, so that tests can run the loop against a
// plant of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "monitor/board.hpp"
#include "vantra-control/measurement.hpp"
#include "vantra-control/period.hpp"

namespace control {

// What became of a setpoint written: the PLC acknowledged it; it answered
// with an exception (nothing applied, the connection stands); or no answer
// came (it may have been applied).
enum class Written { taken, refused, unknown };

class Bus {
  public:
    virtual ~Bus() = default;
    // False with the reason when the PLC cannot be reached.
    virtual bool connect(std::string& error) = 0;
    virtual void disconnect() = 0;
    virtual bool read_sample(Measurement& m, std::string& error) = 0;
    virtual bool read_clock(double& clock, std::string& error) = 0;
    // Setpoint and heartbeat in one request; the reason in `error` unless taken.
    virtual Written write_setpoint(double flow, std::uint16_t heartbeat, std::string& error) = 0;
    // How far the flow applied may read from `setpoint` once the PLC took
    // it: the steps of the setpoint's and the flow's registers there.
    virtual double resolution(double setpoint) const = 0;
};

struct Settings {
    std::string directory = ".";  // pv.txt, extinp.txt, plant.log, control.log
    bool plant_clock = false;     // else the system clock
    double utc_offset = 0.0;      // h, for the system clock
    std::optional<double> until;  // s, on the controller's clock
    double period = 60.0;         // s
    double sample = 10.0;         // s
    double window = 300.0;        // s
    double budget = 30.0;         // s, on the controller's clock
    double poll = 0.02;           // wall s between looks at the plant clock
    double max_backoff = 5.0;     // wall s between connection attempts
    // A period's computation: compute_period unless a test puts another.
    std::function<void(const PeriodInput&, PeriodOutput&, const std::atomic<bool>&)> compute;
    // Tests only: each plan's wall time stretched this many times.
    double slow_plan = 1.0;
    // Where the operator's view reads what the loop knows; none without it.
    monitor::Board* board = nullptr;
};

// Seconds since midnight in the fixed offset `utc_offset` h from UTC.
double system_time_of_day(double utc_offset);

// Runs until `stop` is set or the clock reaches settings.until: exit status
// 0. The logs must be openable (the program checks before it connects).
// Messages go to standard error.
int run_controller(const Settings& settings, const Parameters& P, Bus& bus,
                   const std::atomic<bool>& stop);

}  // namespace control
