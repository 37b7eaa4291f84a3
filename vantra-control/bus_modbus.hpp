// The controller's Bus over Modbus TCP: libmodbus and the register map.
#pragma once

#include <modbus/modbus.h>

#include <string>

#include "fieldbus/register_map.hpp"
#include "vantra-control/loop.hpp"

namespace control {

class ModbusBus final : public Bus {
  public:
    // `timeout`: seconds a connection or a request may take.
    ModbusBus(std::string host, std::string port, int unit, const fieldbus::RegisterMap& map,
              double timeout);
    ~ModbusBus() override;
    ModbusBus(const ModbusBus&) = delete;
    ModbusBus& operator=(const ModbusBus&) = delete;

    bool connect(std::string& error) override;
    void disconnect() override;
    bool read_sample(Measurement& m, std::string& error) override;
    bool read_clock(double& clock, std::string& error) override;
    Written write_setpoint(double flow, std::uint16_t heartbeat, std::string& error) override;
    double resolution(double setpoint) const override;

  private:
    std::string host_, port_;
    int unit_;
    fieldbus::RegisterMap map_;
    double timeout_;
    modbus_t* ctx_ = nullptr;
};

// The flow to encode so that the PLC reads it back within the schedule's
// bounds after its register type's rounding: `flow` itself, or a step inside.
double on_the_wire(double flow, const fieldbus::RegisterMap& map);

}  // namespace control
