// The loop's quantities over Modbus TCP through libmodbus: the client side
// (controller) on a connected modbus_t, the server side (PLC, simulated loop)
// on a modbus_mapping_t.
#pragma once

#include <modbus/modbus.h>

#include <cstdint>
#include <string>

#include "fieldbus/register_map.hpp"

namespace fieldbus {

struct Sample {
    double clock, flow, outlet, irradiance, ambient, inlet;  // as decoded
};

// Reads every measured quantity, one request per table that holds some.
// False on a Modbus failure, with the reason in `error`.
bool read_sample(modbus_t* ctx, const RegisterMap& map, Sample& out, std::string& error);
bool read_clock(modbus_t* ctx, const RegisterMap& map, double& clock, std::string& error);

// Setpoint and heartbeat in ONE write-multiple-registers request (function
// 16), so that the PLC never sees half of a new float. The heartbeat is
// written as its 16 bits (int16: the same bits; int32: zero-extended). On
// failure errno is libmodbus's (EMBXILFUN..EMBXGTAR: an exception answer).
bool write_setpoint(modbus_t* ctx, const RegisterMap& map, double flow, uint16_t heartbeat,
                    std::string& error);

// Server side. The mapping must be at least table_end() long in each table.
void publish(modbus_mapping_t* m, const RegisterMap& map, const Sample& s);
double setpoint_of(const modbus_mapping_t* m, const RegisterMap& map);  // may be NaN
uint16_t heartbeat_of(const modbus_mapping_t* m, const RegisterMap& map);
// Stores a setpoint as a client would write it (a server's initial value).
void store_setpoint(modbus_mapping_t* m, const RegisterMap& map, double flow);

// A mapping that holds every register of `map` (null when out of memory).
modbus_mapping_t* new_mapping(const RegisterMap& map);

}  // namespace fieldbus
