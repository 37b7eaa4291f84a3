// Where a PLC keeps the loop's quantities in its Modbus registers, and how a
// value is packed into 16-bit words. Shared by the controller (client) and
// the simulated loop (server).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace fieldbus {

enum class Table { input, holding };
enum class Type { float32, float64, int16, uint16, int32 };
enum class WordOrder { high_first, low_first };

// The quantities of the default map, in this order: the measured ones
// (clock .. inlet), then the two the controller writes.
enum class Quantity { clock, flow, outlet, irradiance, ambient, inlet, setpoint, heartbeat };
inline constexpr int kQuantities = 8;
inline constexpr int kMeasured = 6;  // clock .. inlet

// How far the flow a PLC reads back from the setpoint register may lie from
// the one written, m3/s: a hundredth of the schedule's range.
inline constexpr double kFlowResolution = 1e-4;

// Modbus limits a single read request (function 3 or 4) to this many registers.
inline constexpr int kMaxReadWords = 125;

struct Register {
    Table table;
    int address;
    Type type;
    WordOrder order;
    double scale = 1.0, offset = 0.0;  // value = raw * scale + offset
};

struct RegisterMap {
    std::array<Register, kQuantities> at;
    const Register& operator[](Quantity q) const { return at[static_cast<int>(q)]; }
    Register& operator[](Quantity q) { return at[static_cast<int>(q)]; }
};

// Names as written in map files: "clock", "input", "float32", "high-first", ...
const char* name(Quantity q);
const char* name(Table t);
const char* name(Type t);
const char* name(WordOrder o);

// 32-bit IEEE floats, high word first: clock, flow, outlet, irradiance,
// ambient, inlet in input registers 0..11; setpoint (holding 0-1) and
// heartbeat (uint16, holding 2).
RegisterMap default_map();

// Reads a map file: one quantity per line,
//   QUANTITY TABLE ADDRESS TYPE ORDER [SCALE [OFFSET]]
// '#' starts a comment, blank lines are skipped, every quantity exactly once.
// Throws MapError whose what() is "FILE: line N: <fault>" for a map that
// cannot be used: an unknown word, a bad number, a quantity twice or missing
// (reported at the file's last line), registers that overlap or pass 65535,
// a setpoint or heartbeat outside the holding table or not adjacent, a
// heartbeat that is not an unscaled integer, a setpoint register that cannot
// carry the schedule's flows inside the bounds to within kFlowResolution
// (encode_within), measured quantities of one table
// spanning more than one read request (125 registers).
struct MapError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
RegisterMap read_map(const std::string& path);

// Registers a value of this type takes: 1, 2 or 4.
int words(Type type);

// One past the highest register of `table` the map uses (0: none): the size
// a server's table must have.
int table_end(const RegisterMap& map, Table table);

// The registers [first, first + count) of `table` that hold the given
// quantities (count 0 when none lies in that table).
struct Block {
    int first = 0, count = 0;
};
Block block_of(const RegisterMap& map, Table table, Quantity from, Quantity to);

// `words` points at the quantity's first register. A float NaN decodes as
// NaN. Integers cannot hold NaN: encode writes the type's most negative value
// for it (uint16: 65535), which decodes far outside any reading of a loop.
double decode(const Register& r, const uint16_t* words);
// Integers rounded to nearest and clamped to the type's range.
void encode(const Register& r, double value, uint16_t* words);
// The words of the raw value nearest `value` among those that decode within
// [lo, hi]: what a PLC checking those bounds after its own decoding takes.
// False (words untouched) when `value` is NaN or no raw value decodes within
// them.
bool encode_within(const Register& r, double value, double lo, double hi, uint16_t* words);

}  // namespace fieldbus
