/*
 * Exchanges samples, clock values and flow setpoints with a PLC over Modbus TCP, using libmodbus.
 * connect() creates the context that the reads and writes need; without one they fail at once. The
 * register map decides how values are encoded, so a setpoint is first adjusted until its encoded
 * form lies within the flow bounds.
 */
#include "vantra-control/bus_modbus.hpp"

#include <cerrno>
#include <cmath>

#include "fieldbus/modbus_io.hpp"
#include "files/settings.hpp"

namespace control {

ModbusBus::ModbusBus(std::string host, std::string port, int unit, const fieldbus::RegisterMap& map,
                     double timeout)
    : host_(std::move(host)), port_(std::move(port)), unit_(unit), map_(map), timeout_(timeout) {}

ModbusBus::~ModbusBus() {
    disconnect();
}

bool ModbusBus::connect(std::string& error) {
    // Frees the context of an earlier connection, which would otherwise leak when ctx_ is
    // overwritten.
    disconnect();
    // The _pi form resolves host names and service names as well.
    ctx_ = modbus_new_tcp_pi(host_.c_str(), port_.c_str());
    if (!ctx_) {
        error = host_ + ":" + port_ + ": " + modbus_strerror(errno);
        return false;
    }
    const auto sec = static_cast<uint32_t>(timeout_);
    // The fraction goes into microseconds: 1.5 s becomes 1 and 500000.
    const auto usec = static_cast<uint32_t>((timeout_ - sec) * 1e6);
    modbus_set_response_timeout(ctx_, sec, usec);
    modbus_set_slave(ctx_, unit_);
    if (modbus_connect(ctx_) != 0) {
        // The message is built before disconnect(), whose calls could change errno.
        error = host_ + ":" + port_ + ": " + modbus_strerror(errno);
        disconnect();
        return false;
    }
    return true;
}

void ModbusBus::disconnect() {
    // Makes repeated calls harmless, which connect() and the destructor rely on.
    if (!ctx_) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
}

bool ModbusBus::read_sample(Measurement& m, std::string& error) {
    if (!ctx_) return false;
    fieldbus::Sample s{};
    if (!fieldbus::read_sample(ctx_, map_, s, error)) return false;
    // Filled by position, so the order must follow Measurement. On a failed read m keeps its old
    // value.
    m = {s.clock, s.flow, s.outlet, s.irradiance, s.ambient, s.inlet};
    return true;
}

bool ModbusBus::read_clock(double& clock, std::string& error) {
    if (!ctx_) return false;
    return fieldbus::read_clock(ctx_, map_, clock, error);
}

Written ModbusBus::write_setpoint(double flow, std::uint16_t heartbeat, std::string& error) {
    if (!ctx_) {
        error = "not connected";
        return Written::refused;
    }
    // On failure errno decides the answer. Other errors, such as a timeout, give unknown, because
    // the request may still have reached the PLC.
    if (fieldbus::write_setpoint(ctx_, map_, on_the_wire(flow, map_), heartbeat, error)) {
        return Written::taken;
    }
    // An exception answer: the PLC read the request and would not apply it.
    return errno >= EMBXILFUN && errno <= EMBXGTAR ? Written::refused : Written::unknown;
}

namespace {

// The step between neighbouring values of `r` near `v`.
double step_near(const fieldbus::Register& r, double v) {
    // The size of the value as stored in the register, since float spacing depends on it.
    const double raw = std::fabs((v - r.offset) / r.scale);
    double ulp = 1.0;  // the integer types
    if (r.type == fieldbus::Type::float32) {
        const float f = static_cast<float>(raw);
        ulp = std::nextafter(f, HUGE_VALF) - f;
    } else if (r.type == fieldbus::Type::float64) {
        ulp = std::nextafter(raw, HUGE_VAL) - raw;
    }
    return std::fabs(r.scale) * ulp;
}

}  // namespace

double ModbusBus::resolution(double setpoint) const {
    // The setpoint is rounded when written and the flow when read back, so both steps add up.
    return step_near(map_[fieldbus::Quantity::setpoint], setpoint) +
           step_near(map_[fieldbus::Quantity::flow], setpoint);
}

double on_the_wire(double flow, const fieldbus::RegisterMap& map) {
    // 0.012 as a float32 is 0.0120000001: a PLC that checks the bounds in
    // doubles would refuse it. Step inside until the registers say so.
    const fieldbus::Register& r = map[fieldbus::Quantity::setpoint];
    double v = flow;
    for (int k = 0; k < 8; ++k) {
        uint16_t words[4];
        fieldbus::encode(r, v, words);
        const double seen = fieldbus::decode(r, words);
        if (seen > settings::kUpperFlow) {
            // Twice the excess, because a smaller move may round to the same register value again.
            v -= 2.0 * (seen - settings::kUpperFlow);
        } else if (seen < settings::kLowerFlow) {
            v += 2.0 * (settings::kLowerFlow - seen);
        } else {
            // Returns v, not the decoded value; encoding v again gives the registers just checked.
            return v;
        }
    }
    return v;
}

}  // namespace control
