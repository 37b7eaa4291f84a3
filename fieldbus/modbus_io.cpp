#include "fieldbus/modbus_io.hpp"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "files/settings.hpp"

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

// One request and its answer. The request is framed here and the answer
// checked here: libmodbus 3.1.6 takes an answer over TCP whatever its unit
// id. libmodbus receives the answer, within the context's timeouts. False
// with the reason in `error`; `rsp` then holds the answer's PDU from rsp[7].
bool transact(modbus_t* ctx, const uint8_t* pdu, int pdu_length, uint8_t* rsp, int& rsp_length,
              std::string& error) {
    const int unit = modbus_get_slave(ctx);
    const int fd = modbus_get_socket(ctx);
    if (unit < 0 || fd < 0) {
        error = "not connected";
        return false;
    }
    // A transaction id of its own for each request, from the clock: an
    // answer to an earlier request that came too late does not match.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto tid = static_cast<uint16_t>(now.tv_nsec ^ (now.tv_nsec >> 16) ^ now.tv_sec);
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
    const int length = pdu_length + 1;
    const uint8_t header[7] = {static_cast<uint8_t>(tid >> 8),
                               static_cast<uint8_t>(tid),
                               0,
                               0,
                               static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length),
                               static_cast<uint8_t>(unit)};
    std::memcpy(req, header, sizeof header);
    std::memcpy(req + 7, pdu, static_cast<std::size_t>(pdu_length));
    for (int sent = 0; sent < 7 + pdu_length;) {
        const ssize_t n =
            ::send(fd, req + sent, static_cast<std::size_t>(7 + pdu_length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = modbus_strerror(errno);
            return false;
        }
        sent += static_cast<int>(n);
    }
    rsp_length = modbus_receive_confirmation(ctx, rsp);
    if (rsp_length < 0) {
        error = modbus_strerror(errno);
        return false;
    }
    if (rsp_length < 9 || rsp[0] != req[0] || rsp[1] != req[1] || rsp[2] != 0 || rsp[3] != 0 ||
        ((rsp[4] << 8) | rsp[5]) != rsp_length - 6) {
        error = "an answer to another request";
        errno = EMBBADDATA;
        return false;
    }
    if (rsp[6] != unit) {
        error = "an answer from unit " + std::to_string(rsp[6]) + ", not " + std::to_string(unit);
        errno = EMBBADDATA;
        return false;
    }
    if (rsp[7] == (pdu[0] | 0x80)) {
        error = modbus_strerror(MODBUS_ENOBASE + rsp[8]);
        errno = MODBUS_ENOBASE + rsp[8];
        return false;
    }
    if (rsp[7] != pdu[0]) {
        error = "an answer to another request";
        errno = EMBBADDATA;
        return false;
    }
    return true;
}

// Reads `b` of table `t`; the words land at their addresses minus b.first.
bool read_block(modbus_t* ctx, Table t, Block b, uint16_t* dest, std::string& error) {
    const uint8_t pdu[5] = {
        static_cast<uint8_t>(t == Table::input ? MODBUS_FC_READ_INPUT_REGISTERS
                                               : MODBUS_FC_READ_HOLDING_REGISTERS),
        static_cast<uint8_t>(b.first >> 8), static_cast<uint8_t>(b.first),
        static_cast<uint8_t>(b.count >> 8), static_cast<uint8_t>(b.count)};
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    int n = 0;
    bool ok = transact(ctx, pdu, sizeof pdu, rsp, n, error);
    if (ok && (rsp[8] != 2 * b.count || n != 9 + 2 * b.count)) {
        error = "short answer";
        errno = EMBBADDATA;
        ok = false;
    }
    if (!ok) {
        error = std::string("reading ") + name(t) + " registers " + std::to_string(b.first) + ".." +
                std::to_string(b.first + b.count - 1) + ": " + error;
        return false;
    }
    for (int i = 0; i < b.count; ++i) {
        dest[i] = static_cast<uint16_t>((rsp[9 + 2 * i] << 8) | rsp[10 + 2 * i]);
    }
    return true;
}

}  // namespace

bool read_sample(modbus_t* ctx, const RegisterMap& map, Sample& out, std::string& error) {
    Sample s{};
    uint16_t buf[kMaxReadWords];
    for (const Table t : {Table::input, Table::holding}) {
        const Block b = block_of(map, t, Quantity::clock, Quantity::inlet);
        if (b.count == 0) continue;
        if (!read_block(ctx, t, b, buf, error)) return false;
        for (int q = 0; q < kMeasured; ++q) {
            const Register& r = map.at[q];
            if (r.table == t) field(s, q) = decode(r, buf + (r.address - b.first));
        }
    }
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
    uint16_t buf[8] = {};
    if (!encode_within(sp, flow, settings::kLowerFlow, settings::kUpperFlow,
                       buf + (sp.address - b.first))) {
        error = "the setpoint register holds no flow within the schedule's bounds";
        return false;
    }
    // The counter's bits as they are, whatever the register's sign.
    Register bits = hb;
    bits.type = hb.type == Type::int32 ? Type::int32 : Type::uint16;
    encode(bits, heartbeat, buf + (hb.address - b.first));
    uint8_t pdu[6 + 2 * 8] = {
        MODBUS_FC_WRITE_MULTIPLE_REGISTERS, static_cast<uint8_t>(b.first >> 8),
        static_cast<uint8_t>(b.first),      static_cast<uint8_t>(b.count >> 8),
        static_cast<uint8_t>(b.count),      static_cast<uint8_t>(2 * b.count)};
    for (int i = 0; i < b.count; ++i) {
        pdu[6 + 2 * i] = static_cast<uint8_t>(buf[i] >> 8);
        pdu[7 + 2 * i] = static_cast<uint8_t>(buf[i]);
    }
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    int n = 0;
    bool ok = transact(ctx, pdu, 6 + 2 * b.count, rsp, n, error);
    if (ok && (n != 12 || !std::equal(rsp + 8, rsp + 12, pdu + 1))) {
        error = "short answer";
        errno = EMBBADDATA;
        ok = false;
    }
    if (ok) return true;
    const int cause = errno;
    error = "writing holding registers " + std::to_string(b.first) + ".." +
            std::to_string(b.first + b.count - 1) + ": " + error;
    errno = cause;
    return false;
}

void set_answer_timeout(modbus_t* ctx, double seconds) {
    const auto sec = static_cast<uint32_t>(seconds);
    const auto usec = static_cast<uint32_t>((seconds - sec) * 1e6);
    modbus_set_response_timeout(ctx, sec, usec);
    // No byte timeout: the response timeout then bounds the whole answer.
    modbus_set_byte_timeout(ctx, 0, 0);
}

bool usable_unit(int unit) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
    if (ctx == nullptr) return false;
    const bool ok = modbus_set_slave(ctx, unit) == 0;
    modbus_free(ctx);
    return ok;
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
    return r.order == WordOrder::high_first ? w[1] : w[0];
}

void store_setpoint(modbus_mapping_t* m, const RegisterMap& map, double flow) {
    const Register& r = map[Quantity::setpoint];
    uint16_t* w = table_words(m, r.table) + r.address;
    if (!encode_within(r, flow, settings::kLowerFlow, settings::kUpperFlow, w)) encode(r, flow, w);
}

modbus_mapping_t* new_mapping(const RegisterMap& map) {
    return modbus_mapping_new(0, 0, table_end(map, Table::holding), table_end(map, Table::input));
}

}  // namespace fieldbus
