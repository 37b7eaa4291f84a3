// The register map: packing values into words, reading map files, and the
// Modbus exchanges against a libmodbus server in a thread of the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "fieldbus/modbus_io.hpp"
#include "fieldbus/register_map.hpp"
#include "support/fake_plc.hpp"

namespace fs = std::filesystem;
using namespace fieldbus;
using testing_support::FakePlc;
using testing_support::Fault;

namespace {

// Short names for the two word orders, which the tables below use in nearly every row.
constexpr auto kHigh = WordOrder::high_first;
constexpr auto kLow = WordOrder::low_first;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Picks the tolerance in the EncodeWithin test: a float type is held to a fixed 1e-9, an integer
// type to one step of its scale.
bool is_float(Type t) {
    return t == Type::float32 || t == Type::float64;
}

// One row of the packing table. value goes into encode, words is what must come out, and decoded
// is what decode must make of those words; it differs from value wherever rounding, clamping or
// NaN changes the number.
struct Packing {
    const char* what;
    Register reg;
    double value;
    std::vector<uint16_t> words;  // as the PLC holds them
    double decoded;               // what comes back
};

// The raw value is (value - offset) / scale, rounded and clamped for integer types. So 221.34 at
// scale 0.1 gives 2213.4, is held as 2213 and comes back as 221.3, and 20.0 at scale 0.1 with
// offset -50 gives 700. Negative values are two's complement: -5.5 at scale 0.1 is -55, or 0xFFC9.
// An integer has no NaN, so NaN goes out as an end of the range: 0x8000 for int16 and 0xFFFF for
// uint16.
const Packing kPackings[] = {
    {"float32 high first", {Table::input, 0, Type::float32, kHigh}, 1.0, {0x3F80, 0x0000}, 1.0},
    {"float32 low first", {Table::input, 0, Type::float32, kLow}, 1.0, {0x0000, 0x3F80}, 1.0},
    {"float32 rounds to single",
     {Table::input, 0, Type::float32, kHigh},
     0.1,
     {0x3DCC, 0xCCCD},
     static_cast<double>(0.1f)},
    {"float64 high first",
     {Table::input, 0, Type::float64, kHigh},
     1.5,
     {0x3FF8, 0x0000, 0x0000, 0x0000},
     1.5},
    {"float64 low first",
     {Table::input, 0, Type::float64, kLow},
     -2.0,
     {0x0000, 0x0000, 0x0000, 0xC000},
     -2.0},
    {"float32 scaled",
     {Table::input, 0, Type::float32, kHigh, 0.001, 0.0},
     0.004,
     {0x4080, 0x0000},
     0.004},
    {"int16 scaled low first",
     {Table::input, 0, Type::int16, kLow, 0.1, 0.0},
     221.34,
     {2213},
     221.3},
    {"int16 negative", {Table::input, 0, Type::int16, kLow, 0.1, 0.0}, -5.5, {0xFFC9}, -5.5},
    {"int16 clamped high", {Table::input, 0, Type::int16, kHigh}, 40000.0, {0x7FFF}, 32767.0},
    {"int16 clamped low", {Table::input, 0, Type::int16, kHigh}, -40000.0, {0x8000}, -32768.0},
    {"int16 offset", {Table::input, 0, Type::int16, kHigh, 0.1, -50.0}, 20.0, {700}, 20.0},
    {"uint16 clamped at 0", {Table::input, 0, Type::uint16, kHigh}, -3.0, {0}, 0.0},
    {"uint16 top", {Table::input, 0, Type::uint16, kHigh, 1.0, 0.0}, 65535.0, {0xFFFF}, 65535.0},
    {"int32 high first",
     {Table::input, 0, Type::int32, kHigh},
     305419896.0,
     {0x1234, 0x5678},
     305419896.0},
    {"int32 low first",
     {Table::input, 0, Type::int32, kLow},
     305419896.0,
     {0x5678, 0x1234},
     305419896.0},
    {"int32 negative scaled",
     {Table::input, 0, Type::int32, kLow, 0.01, 0.0},
     -1.0,
     {0xFF9C, 0xFFFF},
     -1.0},
    {"int16 NaN", {Table::input, 0, Type::int16, kLow, 0.1, 0.0}, kNaN, {0x8000}, -3276.8},
    {"uint16 NaN", {Table::input, 0, Type::uint16, kLow, 0.1, 0.0}, kNaN, {0xFFFF}, 6553.5},
};

TEST(Packing, WordsAndRoundTrip) {
    for (const Packing& p : kPackings) {
        SCOPED_TRACE(p.what);
        ASSERT_EQ(words(p.reg.type), static_cast<int>(p.words.size()));
        // The buffer has room for the widest type, four words, and starts with a marker, so that a
        // word written past the end of a shorter value shows up in the second loop.
        uint16_t w[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
        encode(p.reg, p.value, w);
        for (size_t i = 0; i < p.words.size(); ++i) EXPECT_EQ(w[i], p.words[i]) << "word " << i;
        for (size_t i = p.words.size(); i < 4; ++i) EXPECT_EQ(w[i], 0xAAAA) << "past the value";
        // The tolerance is relative for large values and absolute below 1, so it absorbs the
        // rounding of scale and offset in double arithmetic but not one raw step in any row of the
        // table.
        EXPECT_NEAR(decode(p.reg, w), p.decoded, 1e-9 * std::max(1.0, std::fabs(p.decoded)));
    }
}

// A float register can carry NaN itself, unlike the integer rows above. The scale and offset are
// not trivial here, so NaN has to survive the arithmetic in both directions as well as the word
// swap.
TEST(Packing, FloatNaNStaysNaN) {
    for (const Type t : {Type::float32, Type::float64}) {
        for (const WordOrder o : {kHigh, kLow}) {
            const Register r{Table::input, 0, t, o, 0.1, 5.0};
            uint16_t w[4];
            encode(r, kNaN, w);
            EXPECT_TRUE(std::isnan(decode(r, w))) << name(t) << " " << name(o);
        }
    }
}

// Setpoint registers a map may hold: every type and order, scales of either
// sign, offsets that put no raw value on a bound.
const struct {
    const char* what;
    Register reg;
} kSetpoints[] = {
    {"float32 high first", {Table::holding, 0, Type::float32, kHigh}},
    {"float32 low first, litres", {Table::holding, 0, Type::float32, kLow, 0.001, 0.0}},
    {"float64 high first", {Table::holding, 0, Type::float64, kHigh}},
    {"float64 low first, offset", {Table::holding, 0, Type::float64, kLow, 1.0, 1e-9}},
    {"int16 1e-5", {Table::holding, 0, Type::int16, kLow, 0.00001, 0.0}},
    {"int16 1.0002e-4", {Table::holding, 0, Type::int16, kLow, 0.00010002, 0.0}},
    {"int16 negative scale", {Table::holding, 0, Type::int16, kHigh, -0.00007, 0.0}},
    {"uint16 1e-5 offset -2e-7", {Table::holding, 0, Type::uint16, kHigh, 0.00001, -0.0000002}},
    {"uint16 negative scale", {Table::holding, 0, Type::uint16, kHigh, -0.00001, 0.3}},
    {"int32 high first 1e-9", {Table::holding, 0, Type::int32, kHigh, 1e-9, 0.0}},
    {"int32 low first 3e-6", {Table::holding, 0, Type::int32, kLow, 0.000003, 0.0000013}},
};

TEST(EncodeWithin, NearestRawValueThatDecodesWithinTheBounds) {
    // The same flow bounds as the ones named in the setpoint faults of the map reader further
    // down.
    const double lo = 0.002, hi = 0.012;
    // The bounds rounded to single precision are flows of their own: 0.012 as a float is about
    // 0.0120000001, just above hi, so a plain float32 register must take the next lower single.
    // The last five lie far outside and must end at a bound.
    std::vector<double> flows = {
        lo, hi, static_cast<float>(lo), static_cast<float>(hi), 0.0, -1.0, 1.0, 1e300, -1e300};
    // From 0.0015 to 0.01154 in steps that match no register scale. The first twenty lie below lo,
    // so clamping is covered as well as rounding.
    for (int k = 0; k <= 400; ++k) flows.push_back(0.0015 + k * 0.0000251);
    for (const auto& s : kSetpoints) {
        SCOPED_TRACE(s.what);
        const Register& r = s.reg;
        // For 16 bits, the nearest of every raw value within the bounds.
        std::vector<double> inside;
        // Trying every raw value is practical for one word only. For wider types the list stays
        // empty, which selects the looser check below.
        if (words(r.type) == 1) {
            // The counter is an int because a uint16_t wraps at 65535 and would never end the
            // loop.
            for (int raw = 0; raw < 65536; ++raw) {
                const uint16_t w = static_cast<uint16_t>(raw);
                // decode gets the raw bits, so for int16 the upper half of the loop stands for the
                // negative values.
                const double d = decode(r, &w);
                if (d >= lo && d <= hi) inside.push_back(d);
            }
        }
        for (const double flow : flows) {
            uint16_t w[4];
            // A flow outside the bounds, even 1e300, is not a failure: it is sent as the nearest
            // value the register can hold inside them.
            ASSERT_TRUE(encode_within(r, flow, lo, hi, w)) << flow;
            const double seen = decode(r, w);
            EXPECT_GE(seen, lo) << flow;
            EXPECT_LE(seen, hi) << flow;
            // The target is the flow after clamping, since the distance to a flow outside the
            // bounds says nothing about rounding.
            const double wanted = std::clamp(flow, lo, hi);
            if (!inside.empty()) {
                double best = HUGE_VAL;
                for (const double d : inside) best = std::min(best, std::fabs(d - wanted));
                // Exact equality is right here: seen and the entries of inside come from the same
                // decode of the same raw values. Two raw values equally near are both accepted, as
                // only the distance is compared.
                EXPECT_EQ(std::fabs(seen - wanted), best) << flow;
            } else {
                // Rounding alone costs an int32 half a step, but near a bound the nearest raw
                // value may lie outside and the next one inward is used, so a whole step is
                // allowed.
                EXPECT_NEAR(seen, wanted, is_float(r.type) ? 1e-9 : std::fabs(r.scale)) << flow;
            }
        }
        uint16_t w[4];
        EXPECT_FALSE(encode_within(r, kNaN, lo, hi, w));
    }
}

// The coarse register steps from 0 to 0.1, right over the range. The narrow one ends at 32767 *
// 1e-8 = 0.00032767, below the lower bound. Both must be refused rather than sent as the closest
// value outside.
TEST(EncodeWithin, NoRawValueWithinTheBounds) {
    const Register coarse{Table::holding, 0, Type::int16, kLow, 0.1, 0.0};
    const Register narrow{Table::holding, 0, Type::int16, kLow, 1e-8, 0.0};
    // The markers show that a refused call leaves the caller's buffer as it was.
    uint16_t w[4] = {7, 7, 7, 7};
    EXPECT_FALSE(encode_within(coarse, 0.005, 0.002, 0.012, w));
    EXPECT_FALSE(encode_within(narrow, 0.005, 0.002, 0.012, w));
    EXPECT_EQ(w[0], 7) << "words untouched";
}

TEST(DefaultMap, IsTheDocumentedTable) {
    const RegisterMap m = default_map();
    // The loop index doubles as the position in the table: each measured quantity is a float32 of
    // two registers, packed without gaps in the order of the enumeration.
    for (int q = 0; q < kMeasured; ++q) {
        EXPECT_EQ(m.at[q].table, Table::input);
        EXPECT_EQ(m.at[q].address, 2 * q);
        EXPECT_EQ(m.at[q].type, Type::float32);
        EXPECT_EQ(m.at[q].order, kHigh);
    }
    EXPECT_EQ(m[Quantity::setpoint].table, Table::holding);
    EXPECT_EQ(m[Quantity::setpoint].address, 0);
    EXPECT_EQ(m[Quantity::heartbeat].address, 2);
    // table_end is one past the last register used. The inputs are six values of two registers,
    // hence 12; the holding table ends with the heartbeat in register 2, hence 3.
    EXPECT_EQ(table_end(m, Table::input), 12);
    EXPECT_EQ(table_end(m, Table::holding), 3);
}

// Gives each test a directory of its own for its map file and removes it afterwards.
class MapFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // processes from sharing a directory.
        dir_ = fs::temp_directory_path() /
               ("fieldbus-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Each call overwrites the same plc.map and returns its path, so a loop over many texts must
    // read one back before it writes the next.
    std::string write(const std::string& text) {
        const std::string path = (dir_ / "plc.map").string();
        // The stream is a temporary that is closed at the end of the statement, so the text is on
        // disk before the path is returned.
        std::ofstream(path) << text;
        return path;
    }
    fs::path dir_;
};

// A PLC holding temperatures as int16 tenths, flows in litres per second
// scaled as int16 thousandths, low word first.
const char* kScaledMap =
    "# PLC 7 of the east field\n"
    "clock      input   0 int32  low-first\n"
    "flow       input   2 int16  low-first 0.00001\n"
    "outlet     input   3 int16  low-first 0.1 0\n"
    "\n"
    "irradiance input   4 int16  low-first\n"
    "ambient    input   5 int16  low-first 0.1\n"
    "inlet      input   6 int16  low-first 0.1   # sensor TT-104\n"
    "setpoint   holding 10 int16 low-first 0.00001\n"
    "heartbeat  holding 11 uint16 low-first\n";

// The map mixes a two-register clock with one-register values, comments, a blank line, and rows
// with and without scale and offset.
TEST_F(MapFile, ReadsAScaledLowFirstMap) {
    const RegisterMap m = read_map(write(kScaledMap));
    EXPECT_EQ(m[Quantity::clock].type, Type::int32);
    EXPECT_EQ(m[Quantity::outlet].type, Type::int16);
    EXPECT_EQ(m[Quantity::outlet].order, kLow);
    EXPECT_EQ(m[Quantity::outlet].scale, 0.1);
    EXPECT_EQ(m[Quantity::flow].scale, 0.00001);
    EXPECT_EQ(m[Quantity::setpoint].address, 10);
    EXPECT_EQ(m[Quantity::inlet].address, 6);
    // inlet is the last input at register 6 and heartbeat the last holding register at 11, each
    // one register wide, so the ends are 7 and 12.
    EXPECT_EQ(table_end(m, Table::input), 7);
    EXPECT_EQ(table_end(m, Table::holding), 12);
}

TEST_F(MapFile, FaultsNameFileLineAndValue) {
    const std::string good = kScaledMap;
    struct Case {
        std::string text, fault;
    };
    // The text to replace must occur in kScaledMap exactly, spaces included. If it does not, find
    // returns npos and replace throws std::out_of_range, so a change to the map's layout has to be
    // carried into the cases.
    const auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const Case cases[] = {
        {replace("outlet     input   3", "outlt      input   3"),
         "line 4: unknown quantity 'outlt'"},
        {replace("ambient    input", "ambient    coils"), "line 7: unknown table 'coils'"},
        {replace("input   4 int16", "input   x4 int16"), "line 6: bad address 'x4'"},
        {replace("input   4 int16", "input   70000 int16"), "line 6: bad address '70000'"},
        {replace("input   4 int16", "input   4 real"), "line 6: unknown type 'real'"},
        {replace("input   4 int16  low-first", "input   4 int16  little"),
         "line 6: unknown word order 'little'"},
        {replace("low-first 0.1 0\n", "low-first 0.1 zero\n"), "line 4: bad offset 'zero'"},
        {replace("low-first 0.1 0\n", "low-first 0 0\n"), "line 4: bad scale '0'"},
        {replace("low-first 0.1 0\n", "low-first 0.1 0 9\n"), "line 4: expected QUANTITY"},
        {replace("inlet      input   6 int16  low-first 0.1", "inlet input 6"),
         "line 8: expected QUANTITY"},
        {replace("ambient    input   5", "outlet     input   5"),
         "line 7: outlet appears twice (first on line 4)"},
        {replace("ambient    input   5 int16", "ambient    input   1 int16"),
         "line 7: ambient overlaps clock (line 2) in the input table"},
        {replace("heartbeat  holding 11 uint16 low-first\n", ""), "line 9: no line for heartbeat"},
        {"", "line 1: no line for clock"},
        {replace("setpoint   holding", "setpoint   input  "),
         "line 9: setpoint is written by the controller"},
        {replace("heartbeat  holding 11 uint16", "heartbeat  holding 12 uint16"),
         "line 10: setpoint and heartbeat must be adjacent"},
        {replace("heartbeat  holding 11 uint16", "heartbeat  holding 11 float32"),
         "line 10: heartbeat is a counter"},
        {replace("inlet      input   6", "inlet      input   200"),
         "line 8: measured quantities of the input table span 201 registers"},
        {replace("setpoint   holding 10 int16", "setpoint   holding 65535 int32"),
         "line 9: setpoint at 65535 runs past register 65535"},
        // The PLC would read another flow than the one written: none within
        // the bounds at all, the range clamped, a step of a litre a second, a
        // float32 offset that leaves no precision.
        {replace("holding 10 int16 low-first 0.00001", "holding 10 int16 low-first 0.1"),
         "line 9: setpoint cannot carry the flows 0.002 to 0.012: no value it holds reads back "
         "within them"},
        {replace("holding 10 int16 low-first 0.00001", "holding 10 int16 low-first 1e-7"),
         "line 9: setpoint cannot carry the flows 0.002 to 0.012: 0.0035 reads back as 0.0032767"},
        {replace("holding 10 int16 low-first 0.00001", "holding 10 int16 low-first 0.001"),
         "line 9: setpoint cannot carry the flows 0.002 to 0.012: 0.0025 reads back as 0.002"},
        {replace("holding 10 int16 low-first 0.00001", "holding 9 float32 low-first 1 1e6"),
         "line 9: setpoint cannot carry the flows 0.002 to 0.012: no value it holds reads back "
         "within them"},
        // 0.00199 is within a hundredth of the range of 0.002, but a PLC
        // refuses it; the nearest raw value within the bounds is 0.00214.
        {replace("holding 10 int16 low-first 0.00001",
                 "holding 10 int16 low-first 0.00015 0.00004"),
         "line 9: setpoint cannot carry the flows 0.002 to 0.012: 0.002 reads back as 0.00214 "
         "at best within them"},
    };
    for (const Case& c : cases) {
        const std::string path = write(c.text);
        SCOPED_TRACE(c.text);
        try {
            read_map(path);
            ADD_FAILURE() << "no error, expected " << c.fault;
        } catch (const MapError& e) {
            const std::string what = e.what();
            // rfind from position 0 tests for a prefix, so a case may give just the start of a
            // long message, while the path and line number must match in full.
            EXPECT_EQ(what.rfind(path + ": " + c.fault, 0), 0u) << what;
        }
    }
}

// At scale 0.00010002 the flow 0.012 rounds to raw 120, which reads back as 0.0120024; raw 119
// gives 0.01190238. With offset -0.0000002 the flow 0.002 rounds to raw 200, which reads back as
// 0.0019998; raw 201 gives 0.0020098. The map reader must accept such registers although plain
// rounding would leave the bounds.
TEST_F(MapFile, TakesASetpointThatCarriesTheBoundsInside) {
    // Their nearest raw values to 0.012 or 0.002 read back outside the
    // bounds; the next ones inside are near enough.
    for (const char* setpoint : {"holding 10 int16 low-first 0.00010002",
                                 "holding 10 uint16 low-first 0.00001 -0.0000002"}) {
        std::string text = kScaledMap;
        const std::string from = "holding 10 int16 low-first 0.00001";
        text.replace(text.find(from), from.size(), setpoint);
        EXPECT_NO_THROW(read_map(write(text))) << setpoint;
    }
}

TEST_F(MapFile, MissingFileNamesIt) {
    const std::string path = (dir_ / "absent.map").string();
    try {
        read_map(path);
        ADD_FAILURE() << "no error";
    } catch (const MapError& e) {
        // The whole message is compared. It carries the system's reason in place of a line number,
        // since no line was read.
        EXPECT_EQ(std::string(e.what()), path + ": cannot be read: No such file or directory");
    }
}

// A libmodbus server on a free port of 127.0.0.1, answering in its own thread
// until the client closes the connection.
class Server {
  public:
    // Port 0 lets the system choose a free port, which getsockname then reads back. The socket is
    // listening before the constructor returns, so a client can connect at once even if the thread
    // has not reached accept yet.
    explicit Server(const RegisterMap& map) : map_(map), mapping_(new_mapping(map)) {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        listener_ = modbus_tcp_listen(ctx_, 1);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the context, the listener and the mapping from its
        // first step.
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        // serve() returns once the client has closed its connection, so a test closes its side
        // before the Server goes out of scope. Only after the join may the socket, context and
        // mapping be released, as the thread uses them until then.
        thread_.join();
        close(listener_);
        modbus_free(ctx_);
        modbus_mapping_free(mapping_);
    }
    int port() const { return port_; }
    // Shared with the serving thread. The tests fill it before they connect and look at it again
    // after write_setpoint has returned.
    modbus_mapping_t* mapping() { return mapping_; }

  private:
    void serve() {
        // modbus_tcp_accept takes a pointer to the socket, so it gets a copy and listener_ stays
        // as the destructor needs it.
        int s = listener_;
        if (modbus_tcp_accept(ctx_, &s) < 0) return;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(ctx_, query);
            // A negative result is an error or the client closing the connection, and ends the
            // thread. Zero means a query to be ignored, which gets no reply.
            if (n < 0) break;
            if (n > 0) modbus_reply(ctx_, query, n, mapping_);
        }
        modbus_close(ctx_);
    }
    RegisterMap map_;
    modbus_mapping_t* mapping_;
    modbus_t* ctx_ = nullptr;
    int listener_ = -1, port_ = 0;
    std::thread thread_;
};

// One full round with a given map: values published on the server's side are read by the client,
// then a setpoint and heartbeat written by the client are looked up on the server's side.
void exchange(const RegisterMap& map) {
    Server server(map);
    const Sample published{43210.0, 0.0052, 221.3, 812.0, 24.5, 180.2};
    publish(server.mapping(), map, published);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", server.port());
    ASSERT_EQ(modbus_connect(ctx), 0);
    std::string error;
    Sample got{};
    ASSERT_TRUE(read_sample(ctx, map, got, error)) << error;
    double clock = 0;
    ASSERT_TRUE(read_clock(ctx, map, clock, error)) << error;
    // Half a raw step for the rounding of integer registers, plus a margin for single precision.
    // For outlet at scale 0.1 that is 0.0501.
    const auto near = [&](Quantity q) { return 0.5 * std::fabs(map[q].scale) + 1e-4; };
    EXPECT_NEAR(got.clock, published.clock, near(Quantity::clock));
    // Nothing publishes between the two reads, so the clock read alone must equal the one in the
    // sample to the last bit.
    EXPECT_EQ(clock, got.clock);
    EXPECT_NEAR(got.flow, published.flow, near(Quantity::flow));
    EXPECT_NEAR(got.outlet, published.outlet, near(Quantity::outlet));
    EXPECT_NEAR(got.irradiance, published.irradiance, near(Quantity::irradiance));
    EXPECT_NEAR(got.ambient, published.ambient, near(Quantity::ambient));
    EXPECT_NEAR(got.inlet, published.inlet, near(Quantity::inlet));
    // 65535 is the largest count one register holds; it must arrive as such and not as -1.
    ASSERT_TRUE(write_setpoint(ctx, map, 0.0061, 65535, error)) << error;
    EXPECT_NEAR(setpoint_of(server.mapping(), map), 0.0061, near(Quantity::setpoint));
    EXPECT_EQ(heartbeat_of(server.mapping(), map), 65535);
    // Closing the connection is what lets the server's thread end and its destructor return.
    modbus_close(ctx);
    modbus_free(ctx);
}

TEST(Exchange, DefaultMap) {
    exchange(default_map());
}

TEST_F(MapFile, ExchangeScaledLowFirst) {
    exchange(read_map(write(kScaledMap)));
}

// write_setpoint has to keep within the bounds on the wire as well: the value is taken from the
// server's registers and compared with no tolerance, for each register of the EncodeWithin test.
TEST(Exchange, TheBoundsGoOutAsThePlcTakesThem) {
    for (const auto& s : kSetpoints) {
        SCOPED_TRACE(s.what);
        RegisterMap map = default_map();
        map[Quantity::setpoint] = s.reg;
        // The heartbeat must directly follow the setpoint, whose width changes with its type: it
        // moves to register 1 after an int16 and to register 4 after a float64.
        map[Quantity::heartbeat].address = words(s.reg.type);
        // The mapping is built from the map, so each register layout needs a server of its own.
        Server server(map);
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", server.port());
        ASSERT_EQ(modbus_connect(ctx), 0);
        std::string error;
        for (const double flow : {0.002, 0.012}) {
            ASSERT_TRUE(write_setpoint(ctx, map, flow, 1, error)) << error;
            const double held = setpoint_of(server.mapping(), map);
            EXPECT_GE(held, 0.002) << flow;
            EXPECT_LE(held, 0.012) << flow;
        }
        modbus_close(ctx);
        modbus_free(ctx);
    }
}

TEST(Exchange, RefusedConnectionIsAnError) {
    const RegisterMap map = default_map();
    // A port that was free a moment ago and has no listener now.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one; closing the socket below leaves that port
    // without a listener.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", ntohs(addr.sin_port));
    EXPECT_EQ(modbus_connect(ctx), -1);
    std::string error;
    Sample s{};
    // Reading on a context that never connected must return false with a message.
    EXPECT_FALSE(read_sample(ctx, map, s, error));
    EXPECT_FALSE(error.empty());
    modbus_free(ctx);
}

// FakePlc misbehaves in one chosen way per case. An answer that is not from the unit asked, not to
// this request, an exception or too late must make read_clock fail with a message that says which
// it was.
TEST(Exchange, AnswersNotTakenFromAnotherUnitLateOrRefused) {
    const struct {
        Fault fault;
        const char* error;  // "": taken
    } cases[] = {
        {Fault::none, ""},
        {Fault::other_unit, "an answer from unit 6, not 7"},
        {Fault::other_transaction, "an answer to another request"},
        {Fault::exception, "Illegal data address"},
        {Fault::trickle, "Connection timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        FakePlc plc(c.fault);
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", plc.port());
        // The limit is for the answer as a whole. The check on the time taken allows 0.9 s, so
        // there is slack for scheduling but not for a limit that starts afresh during the answer.
        set_answer_timeout(ctx, 0.5);
        // The unit asked for is 7, which the expected message of the other_unit case names.
        ASSERT_EQ(modbus_set_slave(ctx, 7), 0);
        ASSERT_EQ(modbus_connect(ctx), 0);
        double clock = 0.0;
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = read_clock(ctx, default_map(), clock, error);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (*c.error == '\0') {
            EXPECT_TRUE(ok) << error;
            // As a float32, 0x40004000 is 2 * (1 + 1/512), about 2.0039. The two words are equal,
            // so their order does not matter here.
            EXPECT_NEAR(clock, 2.0, 0.01);  // words 0x4000 0x4000
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        // A whole answer within the 0.5 s, or none.
        EXPECT_LT(took.count(), 0.9);
        modbus_close(ctx);
        modbus_free(ctx);
    }
}

// Modbus numbers devices 1 to 247 and keeps 0 for broadcast; 255 is the unit libmodbus uses by
// default for TCP. The refused values sit just outside these.
TEST(Exchange, UnitIdsLibmodbusCanAddress) {
    for (const int unit : {0, 1, 247, 255}) EXPECT_TRUE(usable_unit(unit)) << unit;
    for (const int unit : {-1, 248, 254, 256}) EXPECT_FALSE(usable_unit(unit)) << unit;
}

}  // namespace
