/*
 * Moves the loop's quantities between doubles and Modbus registers, with decode and encode from
 * the register map doing the packing. On the client side, a block covering several quantities goes
 * in one request, and each value is found in the buffer at its address minus the block's first. On
 * the server side, the same registers are reached straight in the mapping's tables, at their full
 * addresses.
 */
#include "fieldbus/modbus_io.hpp"

#include <cerrno>
#include <vector>

namespace fieldbus {

namespace {

uint16_t* table_words(modbus_mapping_t* m, Table t) {
    return t == Table::input ? m->tab_input_registers : m->tab_registers;
}
const uint16_t* table_words(const modbus_mapping_t* m, Table t) {
    return t == Table::input ? m->tab_input_registers : m->tab_registers;
}

double& field(Sample& s, int q) {
    double* f[kMeasured] = {&s.clock, &s.flow, &s.outlet, &s.irradiance, &s.ambient, &s.inlet};
    return *f[q];
}

// Reads `b` of table `t`; the words land at their addresses minus b.first.
bool read_block(modbus_t* ctx, Table t, Block b, uint16_t* dest, std::string& error) {
    const int rc = t == Table::input ? modbus_read_input_registers(ctx, b.first, b.count, dest)
                                     : modbus_read_registers(ctx, b.first, b.count, dest);
    if (rc == b.count) return true;
    error = std::string("reading ") + name(t) + " registers " + std::to_string(b.first) + ".." +
            std::to_string(b.first + b.count - 1) + ": " +
            (rc < 0 ? modbus_strerror(errno) : "short answer");
    return false;
}

}  // namespace

bool read_sample(modbus_t* ctx, const RegisterMap& map, Sample& out, std::string& error) {
    Sample s{};
    uint16_t buf[kMaxReadWords];
    for (const Table t : {Table::input, Table::holding}) {
        // With the default map this is registers 0..11 of the input table, so outlet at address 4
        // decodes from buf + 4. Gaps between quantities are read too and ignored. The buffer
        // suffices because read_map refuses a span above kMaxReadWords.
        const Block b = block_of(map, t, Quantity::clock, Quantity::inlet);
        if (b.count == 0) continue;
        if (!read_block(ctx, t, b, buf, error)) return false;
        for (int q = 0; q < kMeasured; ++q) {
            const Register& r = map.at[q];
            if (r.table == t) field(s, q) = decode(r, buf + (r.address - b.first));
        }
    }
    // Assigned only once both tables have been read, so a failure leaves the caller's sample
    // untouched.
    out = s;
    return true;
}

bool read_clock(modbus_t* ctx, const RegisterMap& map, double& clock, std::string& error) {
    const Register& r = map[Quantity::clock];
    uint16_t buf[4];
    if (!read_block(ctx, r.table, {r.address, words(r.type)}, buf, error)) return false;
    clock = decode(r, buf);
    return true;
}

bool write_setpoint(modbus_t* ctx, const RegisterMap& map, double flow, uint16_t heartbeat,
                    std::string& error) {
    const Block b = block_of(map, Table::holding, Quantity::setpoint, Quantity::heartbeat);
    const Register& sp = map[Quantity::setpoint];
    const Register& hb = map[Quantity::heartbeat];
    // At most 6 words are used: a float64 setpoint (4) next to an int32 heartbeat (2). read_map
    // demands that the two be adjacent, so the block has no gap that would overwrite a foreign
    // register.
    uint16_t buf[8] = {};
    encode(sp, flow, buf + (sp.address - b.first));
    // The counter's bits as they are, whatever the register's sign.
    Register bits = hb;
    // Encoding 40000 as int16 would clamp it to 32767; as uint16 it keeps the bits 0x9C40.
    bits.type = hb.type == Type::int32 ? Type::int32 : Type::uint16;
    encode(bits, heartbeat, buf + (hb.address - b.first));
    const int rc = modbus_write_registers(ctx, b.first, b.count, buf);
    if (rc == b.count) return true;
    // Saved first, because building the message may change errno, which callers inspect after a
    // failure.
    const int cause = errno;
    error = "writing holding registers " + std::to_string(b.first) + ".." +
            std::to_string(b.first + b.count - 1) + ": " +
            (rc < 0 ? modbus_strerror(cause) : "short answer");
    errno = rc < 0 ? cause : EMBBADDATA;
    return false;
}

void publish(modbus_mapping_t* m, const RegisterMap& map, const Sample& s) {
    Sample copy = s;
    for (int q = 0; q < kMeasured; ++q) {
        const Register& r = map.at[q];
        encode(r, field(copy, q), table_words(m, r.table) + r.address);
    }
}

double setpoint_of(const modbus_mapping_t* m, const RegisterMap& map) {
    const Register& r = map[Quantity::setpoint];
    return decode(r, table_words(m, r.table) + r.address);
}

uint16_t heartbeat_of(const modbus_mapping_t* m, const RegisterMap& map) {
    const Register& r = map[Quantity::heartbeat];
    const uint16_t* w = table_words(m, r.table) + r.address;
    if (r.type != Type::int32) return w[0];
    // The counter is the low 16 bits of the int32, which high-first order puts in the second word.
    return r.order == WordOrder::high_first ? w[1] : w[0];
}

void store_setpoint(modbus_mapping_t* m, const RegisterMap& map, double flow) {
    const Register& r = map[Quantity::setpoint];
    encode(r, flow, table_words(m, r.table) + r.address);
}

modbus_mapping_t* new_mapping(const RegisterMap& map) {
    return modbus_mapping_new(0, 0, table_end(map, Table::holding), table_end(map, Table::input));
}

}  // namespace fieldbus
