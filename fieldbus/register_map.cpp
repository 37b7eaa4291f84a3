/*
 * Packs values into 16-bit register words and back, and loads the map that says where each
 * quantity lives. decode and encode share split and join for word order, with scale and offset
 * applied around the raw value. encode_within instead searches the raw values by bisection,
 * judging each by what decode returns for it. read_map checks each line against those before it,
 * then the map as a whole, trying sample flows through encode_within and decode; the first fault
 * throws, so a returned map has passed every check.
 */
#include "fieldbus/register_map.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "files/reader.hpp"
#include "files/settings.hpp"
#include "files/warm_start.hpp"

namespace fieldbus {

namespace {

// Indexed by Quantity, and read_map turns a position found here back into the enum, so the order
// must match the enum's.
constexpr const char* kQuantityNames[kQuantities] = {"clock",   "flow",  "outlet",   "irradiance",
                                                     "ambient", "inlet", "setpoint", "heartbeat"};
// Same order as the Type enumerators, for the same reason.
constexpr const char* kTypeNames[] = {"float32", "float64", "int16", "uint16", "int32"};

bool is_integer(Type t) {
    return t == Type::int16 || t == Type::uint16 || t == Type::int32;
}

// The raw value's bits as 64-bit, most significant word first in `w`.
void split(uint64_t bits, int n, WordOrder order, uint16_t* out) {
    for (int i = 0; i < n; ++i) {
        // For the float 1.0, bits 0x3F800000 with n = 2, i = 0 gives 0x3F80 and i = 1 gives
        // 0x0000; low-first order stores them swapped.
        const uint16_t w = static_cast<uint16_t>(bits >> (16 * (n - 1 - i)));
        out[order == WordOrder::high_first ? i : n - 1 - i] = w;
    }
}

// The inverse of split: words are taken most significant first, each pushing the earlier ones up
// by 16 bits. With n below 4 the upper bits stay zero, so callers may narrow the result.
uint64_t join(const uint16_t* in, int n, WordOrder order) {
    uint64_t bits = 0;
    for (int i = 0; i < n; ++i) {
        const uint16_t w = in[order == WordOrder::high_first ? i : n - 1 - i];
        bits = (bits << 16) | w;
    }
    return bits;
}

template <class T>
T clamp_round(double raw) {
    // NaN fails every comparison below and would reach the cast, whose result is undefined for it.
    if (std::isnan(raw)) {
        return std::is_signed_v<T> ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    const double lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    const double r = std::nearbyint(raw);
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined. Infinities end here as well. For int16, 40000 becomes 32767.
    if (r <= lo) return std::numeric_limits<T>::min();
    if (r >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
}

[[noreturn]] void fail(const std::string& path, int line, const std::string& fault) {
    throw MapError(path + ": line " + std::to_string(line) + ": " + fault);
}

std::optional<double> parse_number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // The whole string must be consumed, so "1.5x" is refused, as are "inf", "nan" and an
    // overflowing "1e999".
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<int> parse_address(const std::string& s) {
    // Digits only, so signs, spaces and hex are refused. Five digits at most keep the value at or
    // below 99999, which stoi can convert without throwing; leading zeros such as "00012" pass.
    if (s.empty() || s.size() > 5 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int v = std::stoi(s);
    if (v > 65535) return std::nullopt;
    return v;
}

}  // namespace

namespace {

// Every finite raw value of a type, indexed in the order of its value: floats
// as sign and magnitude of their bits (-0 left out), integers as themselves.
// A register's decoded value is monotonic in the index, rising for a
// positive scale.
struct RawIndex {
    // Both ends are inclusive.
    int64_t first, last;
};

RawIndex raw_index(Type t) {
    switch (t) {
        case Type::float32:
            // 0x7F7FFFFF is the bit pattern of the largest finite float; infinity and the NaNs lie
            // just above it and so stay outside the search. The float64 limits follow the same
            // rule.
            return {-0x7F7FFFFFLL, 0x7F7FFFFFLL};
        case Type::float64:
            return {-0x7FEFFFFFFFFFFFFFLL, 0x7FEFFFFFFFFFFFFFLL};
        case Type::int16:
            return {-32768, 32767};
        case Type::uint16:
            return {0, 65535};
        case Type::int32:
            return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    }
    return {0, 0};
}

// Writes the raw value of index k in the register's type and word order, without scale or offset.
// k must lie within raw_index(r.type).
void put_raw(const Register& r, int64_t k, uint16_t* w) {
    // Negated in unsigned arithmetic, which cannot overflow.
    const uint64_t magnitude = k < 0 ? 0 - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
    switch (r.type) {
        case Type::float32:
            // Index -1 gives 0x80000001, the negative float closest to zero; index 0 gives +0.
            split(magnitude | (k < 0 ? 0x80000000u : 0u), 2, r.order, w);
            break;
        case Type::float64:
            split(magnitude | (k < 0 ? 1ULL << 63 : 0u), 4, r.order, w);
            break;
        case Type::int16:
        case Type::uint16:
            // The conversion keeps the low 16 bits, so -1 becomes 0xFFFF, which decode reads back
            // as -1 for an int16.
            w[0] = static_cast<uint16_t>(k);
            break;
        case Type::int32:
            split(static_cast<uint32_t>(k), 2, r.order, w);
            break;
    }
}

// Goes through decode itself, so the search compares exactly the numbers a reader of the register
// would get, rounding included.
double decoded_at(const Register& r, int64_t k) {
    uint16_t w[4];
    put_raw(r, k, w);
    return decode(r, w);
}

// The first index of [first, last] where `reached(k)` holds (last + 1: none),
// for a `reached` false then true along the index.
template <class Reached>
int64_t first_reaching(int64_t first, int64_t last, Reached reached) {
    int64_t lo = first, hi = last + 1;  // the answer lies in [lo, hi]
    while (lo < hi) {
        // The distance is taken in unsigned arithmetic because for float64 the index range is
        // wider than int64_t can express. Halving it brings it back into range, and even that type
        // needs only about 64 probes.
        const int64_t mid =
            lo + static_cast<int64_t>((static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 2);
        if (reached(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

}  // namespace

const char* name(Quantity q) {
    return kQuantityNames[static_cast<int>(q)];
}
const char* name(Table t) {
    return t == Table::input ? "input" : "holding";
}
const char* name(Type t) {
    return kTypeNames[static_cast<int>(t)];
}
const char* name(WordOrder o) {
    return o == WordOrder::high_first ? "high-first" : "low-first";
}

RegisterMap default_map() {
    RegisterMap m{};
    for (int q = 0; q < kMeasured; ++q) {
        // Each float takes two registers, so clock sits at 0-1 and inlet (q = 5) at 10-11. Scale
        // and offset keep their defaults of 1 and 0.
        m.at[q] = {Table::input, 2 * q, Type::float32, WordOrder::high_first};
    }
    m[Quantity::setpoint] = {Table::holding, 0, Type::float32, WordOrder::high_first};
    m[Quantity::heartbeat] = {Table::holding, 2, Type::uint16, WordOrder::high_first};
    return m;
}

int words(Type type) {
    switch (type) {
        case Type::float64:
            return 4;
        case Type::float32:
        case Type::int32:
            return 2;
        case Type::int16:
        case Type::uint16:
            return 1;
    }
    return 1;
}

int table_end(const RegisterMap& map, Table table) {
    int end = 0;
    // Takes in the setpoint and heartbeat as well as the measured quantities. The default map
    // gives 12 for input and 3 for holding.
    for (const Register& r : map.at) {
        if (r.table == table) end = std::max(end, r.address + words(r.type));
    }
    return end;
}

// The block spans from the lowest to the highest register used, including whatever lies between.
// Two-word quantities at 10 and 20 give {10, 12}, that is registers 10 to 21.
Block block_of(const RegisterMap& map, Table table, Quantity from, Quantity to) {
    int lo = std::numeric_limits<int>::max(), hi = -1;
    for (int q = static_cast<int>(from); q <= static_cast<int>(to); ++q) {
        const Register& r = map.at[q];
        if (r.table != table) continue;
        lo = std::min(lo, r.address);
        hi = std::max(hi, r.address + words(r.type));
    }
    // hi is still -1 only if no quantity lay in this table; the count of 0 tells callers to send
    // no request.
    if (hi < 0) return {};
    return {lo, hi - lo};
}

double decode(const Register& r, const uint16_t* w) {
    double raw = 0.0;
    switch (r.type) {
        case Type::float32:
            raw = std::bit_cast<float>(static_cast<uint32_t>(join(w, 2, r.order)));
            break;
        case Type::float64:
            raw = std::bit_cast<double>(join(w, 4, r.order));
            break;
        case Type::int16:
            raw = static_cast<int16_t>(w[0]);
            break;
        case Type::uint16:
            raw = w[0];
            break;
        case Type::int32:
            // Narrowed to 32 bits first and then made signed, so 0xFFFFFFFF becomes -1 and not
            // 4294967295.
            raw = static_cast<int32_t>(static_cast<uint32_t>(join(w, 2, r.order)));
            break;
    }
    return raw * r.scale + r.offset;
}

void encode(const Register& r, double value, uint16_t* w) {
    // The inverse of decode's last step, so the scale must not be 0, which read_map ensures. With
    // an integer type, scale 0.1 and offset 0, a value of 25.04 becomes raw 250.4, is stored as
    // 250 and decodes as about 25.0.
    const double raw = (value - r.offset) / r.scale;
    switch (r.type) {
        case Type::float32:
            split(std::bit_cast<uint32_t>(static_cast<float>(raw)), 2, r.order, w);
            break;
        case Type::float64:
            split(std::bit_cast<uint64_t>(raw), 4, r.order, w);
            break;
        case Type::int16:
            w[0] = static_cast<uint16_t>(clamp_round<int16_t>(raw));
            break;
        case Type::uint16:
            w[0] = clamp_round<uint16_t>(raw);
            break;
        case Type::int32:
            split(static_cast<uint32_t>(clamp_round<int32_t>(raw)), 2, r.order, w);
            break;
    }
}

bool encode_within(const Register& r, double value, double lo, double hi, uint16_t* words) {
    // Written as !(lo <= hi) so that a NaN bound is refused along with reversed ones.
    if (std::isnan(value) || !(lo <= hi)) return false;
    // Along the index the decoded value rises (positive scale) or falls: the
    // bound met first is `near`, and "reached v" is "at or past v".
    const bool rising = r.scale > 0.0;
    const double near = rising ? lo : hi, far = rising ? hi : lo;
    const auto reaches = [&](double v) {
        return [&r, rising, v](int64_t k) {
            const double d = decoded_at(r, k);
            return rising ? d >= v : d <= v;
        };
    };
    // Strict, unlike reaches: the first index past the far bound, less one, is the last index
    // still within it, so a raw value that decodes exactly to the bound counts as inside.
    const auto passes = [&](double v) {
        return [&r, rising, v](int64_t k) {
            const double d = decoded_at(r, k);
            return rising ? d > v : d < v;
        };
    };
    const RawIndex all = raw_index(r.type);
    // [a, b] holds the indices that decode within the bounds. For an int16 with scale 0.5 and
    // bounds 1 to 3, a is 2 and b is 6. If nothing reaches the near bound, a is one past the last
    // index and so exceeds b; the same test catches bounds that fall between two neighbouring raw
    // values.
    const int64_t a = first_reaching(all.first, all.last, reaches(near));
    const int64_t b = first_reaching(all.first, all.last, passes(far)) - 1;
    if (a > b) return false;
    // The first index at or past the value, and the one before it.
    const double wanted = std::clamp(value, lo, hi);
    const int64_t c = first_reaching(a, b, reaches(wanted));
    int64_t best = c;
    // With the int16 of scale 0.5 and bounds 1 to 3, a wanted 2.2 gives c = 5 (2.5); index 4 (2.0)
    // is closer, so it wins. A tie also goes to the lower index. c > b means that no permitted
    // value reaches the wanted one, and c - 1 is then b, the last permitted index.
    if (c > b || (c > a && std::fabs(decoded_at(r, c - 1) - wanted) <=
                               std::fabs(decoded_at(r, c) - wanted))) {
        best = c - 1;
    }
    put_raw(r, best, words);
    return true;
}

RegisterMap read_map(const std::string& path) {
    // A map is a few lines: a FIFO, a device or a huge file is no map.
    std::string contents, why;
    if (!opt::read_file_text(path, 0, opt::kMostSmallFileBytes, contents, why)) {
        throw MapError(path + ": cannot be read: " + why);
    }
    std::istringstream in(contents);
    RegisterMap map{};
    // Serves both as the mark that a quantity has been seen and as the line to cite in later
    // faults.
    std::array<int, kQuantities> line_of{};  // 0: not seen yet
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        // The comment is cut before splitting, so it may follow the fields on the same line, and a
        // line holding only a comment counts as blank.
        if (const auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
        std::istringstream fields(text);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.empty()) continue;
        if (f.size() < 5 || f.size() > 7) {
            fail(path, line,
                 "expected QUANTITY TABLE ADDRESS TYPE ORDER [SCALE [OFFSET]], found " +
                     std::to_string(f.size()) + " fields");
        }
        const auto* qn = std::find_if(std::begin(kQuantityNames), std::end(kQuantityNames),
                                      [&](const char* n) { return f[0] == n; });
        if (qn == std::end(kQuantityNames))
            fail(path, line, "unknown quantity '" + input::printable(f[0]) + "'");
        const int q = static_cast<int>(qn - std::begin(kQuantityNames));
        if (line_of[q] != 0) {
            fail(path, line,
                 f[0] + " appears twice (first on line " + std::to_string(line_of[q]) + ")");
        }
        Register r{};
        if (f[1] == "input") {
            r.table = Table::input;
        } else if (f[1] == "holding") {
            r.table = Table::holding;
        } else {
            fail(path, line, "unknown table '" + input::printable(f[1]) + "' (input or holding)");
        }
        const auto address = parse_address(f[2]);
        if (!address) fail(path, line, "bad address '" + input::printable(f[2]) + "' (0 to 65535)");
        r.address = *address;
        const auto* tn = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                      [&](const char* n) { return f[3] == n; });
        if (tn == std::end(kTypeNames)) {
            fail(path, line,
                 "unknown type '" + input::printable(f[3]) +
                     "' (float32, float64, int16, uint16 or int32)");
        }
        // Relies on kTypeNames being in enum order.
        r.type = static_cast<Type>(tn - std::begin(kTypeNames));
        if (f[4] == "high-first") {
            r.order = WordOrder::high_first;
        } else if (f[4] == "low-first") {
            r.order = WordOrder::low_first;
        } else {
            fail(path, line,
                 "unknown word order '" + input::printable(f[4]) + "' (high-first or low-first)");
        }
        if (f.size() > 5) {
            const auto s = parse_number(f[5]);
            // A scale of 0 would decode every raw value to the offset and make encode divide by
            // zero.
            if (!s || *s == 0.0)
                fail(path, line, "bad scale '" + input::printable(f[5]) + "' (finite, not 0)");
            r.scale = *s;
        }
        if (f.size() > 6) {
            const auto o = parse_number(f[6]);
            if (!o) fail(path, line, "bad offset '" + input::printable(f[6]) + "' (finite)");
            r.offset = *o;
        }
        // The sum is one past the last register, so 65536 is still allowed: a float32 fits at
        // 65534 but not at 65535.
        if (r.address + words(r.type) > 65536) {
            fail(path, line, f[0] + " at " + f[2] + " runs past register 65535");
        }
        const Quantity quantity = static_cast<Quantity>(q);
        // In Modbus a client can write holding registers, while input registers are read-only to
        // it.
        if ((quantity == Quantity::setpoint || quantity == Quantity::heartbeat) &&
            r.table != Table::holding) {
            fail(path, line,
                 f[0] + " is written by the controller: it must be in the holding table");
        }
        // heartbeat_of returns the raw word without going through decode, so a scale or offset
        // would make the two sides disagree about the count.
        if (quantity == Quantity::heartbeat &&
            (!is_integer(r.type) || r.scale != 1.0 || r.offset != 0.0)) {
            fail(path, line, "heartbeat is a counter: an integer type, scale 1, offset 0");
        }
        for (int other = 0; other < kQuantities; ++other) {
            const Register& o = map.at[other];
            // Quantities not read yet have only zeroed entries in the map, which would look like
            // registers at address 0. The two tables are separate address spaces, so equal
            // addresses in both do not clash.
            if (line_of[other] == 0 || o.table != r.table) continue;
            // Half-open ranges: a float32 at 0 and a uint16 at 2 touch without overlapping, while
            // the same float32 at 1 would share register 2. Each pair is tested once, when the
            // later of its two lines is read.
            if (r.address < o.address + words(o.type) && o.address < r.address + words(r.type)) {
                fail(path, line,
                     f[0] + " overlaps " + kQuantityNames[other] + " (line " +
                         std::to_string(line_of[other]) + ") in the " + f[1] + " table");
            }
        }
        map.at[q] = r;
        line_of[q] = line;
    }
    if (in.bad()) throw MapError(path + ": cannot be read");
    for (int q = 0; q < kQuantities; ++q) {
        if (line_of[q] == 0)
            fail(path, std::max(line, 1), std::string("no line for ") + kQuantityNames[q]);
    }
    const Register& sp = map[Quantity::setpoint];
    const Register& hb = map[Quantity::heartbeat];
    // Either may come first. Adjacency makes their block free of gaps, so write_setpoint sends no
    // word that belongs to neither.
    if (sp.address + words(sp.type) != hb.address && hb.address + words(hb.type) != sp.address) {
        fail(path, line_of[static_cast<int>(Quantity::heartbeat)],
             "setpoint and heartbeat must be adjacent (one write request)");
    }
    // The PLC must read back the flow written, inside the schedule's bounds
    // (a PLC refuses a flow outside them): a register whose scale is too
    // coarse, whose type's range is too narrow or whose offset puts no raw
    // value near a bound cannot carry the flows.
    const double lo = settings::kLowerFlow, hi = settings::kUpperFlow;
    const int sp_line = line_of[static_cast<int>(Quantity::setpoint)];
    for (int k = -1; k <= 10; ++k) {
        // Twelve flows are tried: the lower bound (k = -1), the upper bound (k = 10), and the
        // middles of ten equal parts of the range, at 5%, 15% and so on up to 95%. The bounds
        // themselves matter because rounding there could land outside.
        const double flow = k < 0 ? lo : k == 10 ? hi : lo + (hi - lo) * (k + 0.5) / 10.0;
        uint16_t w[4];
        char text[160];
        if (!encode_within(sp, flow, lo, hi, w)) {
            std::snprintf(text, sizeof text,
                          "setpoint cannot carry the flows %g to %g: no value it holds reads "
                          "back within them",
                          lo, hi);
            fail(path, sp_line, text);
        }
        const double seen = decode(sp, w);
        // Negated so that a NaN difference would count as a failure. A scale of 0.001 on an
        // integer type leaves errors of up to 0.0005, more than kFlowResolution, and is refused as
        // soon as a tried flow shows it.
        if (!(std::fabs(seen - flow) <= kFlowResolution)) {
            std::snprintf(text, sizeof text,
                          "setpoint cannot carry the flows %g to %g: %.9g reads back as %.9g "
                          "at best within them",
                          lo, hi, flow, seen);
            fail(path, sp_line, text);
        }
    }
    // read_sample fetches each table's measured quantities with a single request into a buffer of
    // kMaxReadWords, so a wider span must be refused here. Gaps count: two float32 values at 0 and
    // 124 span 126 registers.
    for (const Table t : {Table::input, Table::holding}) {
        const Block b = block_of(map, t, Quantity::clock, Quantity::inlet);
        if (b.count <= kMaxReadWords) continue;
        // Name the quantity that lies farthest from the block's start.
        int worst = 0;
        for (int q = 0; q < kMeasured; ++q) {
            const Register& r = map.at[q];
            // Overlaps have been refused by now, so exactly one measured quantity ends where the
            // block ends.
            if (r.table == t && r.address + words(r.type) == b.first + b.count) worst = q;
        }
        fail(path, line_of[worst],
             std::string("measured quantities of the ") + name(t) + " table span " +
                 std::to_string(b.count) + " registers: more than one read request (" +
                 std::to_string(kMaxReadWords) + ")");
    }
    return map;
}

}  // namespace fieldbus
