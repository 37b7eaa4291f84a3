#include "vantra-control/bus_modbus.hpp"

#include <cerrno>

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
    disconnect();
    // The _pi form resolves host names and service names as well.
    ctx_ = modbus_new_tcp_pi(host_.c_str(), port_.c_str());
    if (!ctx_) {
        error = host_ + ":" + port_ + ": " + modbus_strerror(errno);
        return false;
    }
    const auto sec = static_cast<uint32_t>(timeout_);
    const auto usec = static_cast<uint32_t>((timeout_ - sec) * 1e6);
    modbus_set_response_timeout(ctx_, sec, usec);
    modbus_set_slave(ctx_, unit_);
    if (modbus_connect(ctx_) != 0) {
        error = host_ + ":" + port_ + ": " + modbus_strerror(errno);
        disconnect();
        return false;
    }
    return true;
}

void ModbusBus::disconnect() {
    if (!ctx_) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
}

bool ModbusBus::read_sample(Measurement& m, std::string& error) {
    if (!ctx_) return false;
    fieldbus::Sample s{};
    if (!fieldbus::read_sample(ctx_, map_, s, error)) return false;
    m = {s.clock, s.flow, s.outlet, s.irradiance, s.ambient, s.inlet};
    return true;
}

bool ModbusBus::read_clock(double& clock, std::string& error) {
    if (!ctx_) return false;
    return fieldbus::read_clock(ctx_, map_, clock, error);
}

bool ModbusBus::write_setpoint(double flow, std::uint16_t heartbeat, std::string& error) {
    if (!ctx_) return false;
    return fieldbus::write_setpoint(ctx_, map_, on_the_wire(flow, map_), heartbeat, error);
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
            v -= 2.0 * (seen - settings::kUpperFlow);
        } else if (seen < settings::kLowerFlow) {
            v += 2.0 * (settings::kLowerFlow - seen);
        } else {
            return v;
        }
    }
    return v;
}

}  // namespace control
