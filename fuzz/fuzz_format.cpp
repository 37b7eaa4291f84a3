// Feeds arbitrary values to the field formatters: the input's bytes as the
// bit patterns of a double, a float and an int, and, when the input is a
// decimal number, that number. Every field keeps its width and layout and
// reads back as the value within the precision it prints.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "files/format.hpp"

namespace {

void require(bool ok, const char* what, const std::string& text, double value) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s: '%s' for %.17g\n", what, text.c_str(), value);
        std::abort();
    }
}

struct Kind {
    const char* name;
    std::size_t width;
    int positional_digits;       // significant digits of the positional form
    int exponent_digits;         // mantissa digits of the exponent form
    std::size_t exponent_width;  // digits after E and the exponent's sign
    std::size_t trailing;        // blanks after a positional form
    double tolerance;            // relative, half a unit of the last printed digit and then some
};

const Kind kExponent{"exponent field", 15, 0, 6, 2, 0, 5.0001e-6};
const Kind kGeneral{"general field", 15, 6, 6, 2, 4, 5.0001e-6};
const Kind kFreeDouble{"free double field", 24, 15, 16, 3, 5, 5.2e-15};
const Kind kFreeSingle{"free single field", 15, 7, 8, 2, 4, 5.0001e-7};

void check_field(const Kind& kind, const std::string& text, double value) {
    require(text.size() == kind.width, kind.name, text, value);
    const std::size_t begin = text.find_first_not_of(' ');
    require(begin != std::string::npos, "blank field", text, value);
    const std::size_t end = text.find(' ', begin);
    const std::string body = text.substr(begin, end == std::string::npos ? end : end - begin);
    const std::size_t trailing = text.size() - begin - body.size();
    if (std::isnan(value)) return require(body == "NaN", "NaN", text, value);
    if (std::isinf(value)) {
        return require(body == (value < 0 ? "-Infinity" : "Infinity"), "infinity", text, value);
    }
    require(body.find_first_not_of("0123456789.+-E") == std::string::npos, "stray character", text,
            value);
    require((body[0] == '-') == (value < 0), "sign", text, value);

    // Mantissa and exponent; three-digit exponents go without the letter E.
    std::size_t split = body.find('E');
    if (split == std::string::npos) {
        const std::size_t sign = body.find_last_of("+-");
        if (sign != std::string::npos && sign > 0) split = sign;
    }
    const bool exponent_form = split != std::string::npos;
    const std::string mantissa = body.substr(0, split);
    if (exponent_form) {
        // E, sign, two digits; a third digit takes the place of the E.
        const bool with_e = body[split] == 'E';
        const std::string exponent = body.substr(split + with_e);
        const std::size_t width = with_e ? kind.exponent_width : 3;
        require(exponent.size() == width + 1 && (exponent[0] == '+' || exponent[0] == '-') &&
                    exponent.find_first_not_of("0123456789", 1) == std::string::npos &&
                    (with_e || kind.exponent_width == 2),
                "exponent", text, value);
    }
    std::size_t digits = 0;
    for (const char c : mantissa) digits += c >= '0' && c <= '9';
    const std::size_t point = mantissa.find('.');
    require(point != std::string::npos, "no decimal point", text, value);
    if (value != 0.0) {
        if (mantissa.compare(mantissa[0] == '-', 2, "0.") == 0) --digits;  // "0." leads, not counts
        const int wanted = exponent_form ? kind.exponent_digits : kind.positional_digits;
        require(digits == static_cast<std::size_t>(wanted), "significant digits", text, value);
        require(trailing == (exponent_form ? 0 : kind.trailing), "trailing blanks", text, value);
    }
    std::string c_form = body;
    if (exponent_form && body[split] != 'E') c_form.insert(split, "E");
    // Read back wider than double: rounding may carry past the largest double.
    char* parsed_end = nullptr;
    const long double shown = std::strtold(c_form.c_str(), &parsed_end);
    require(*parsed_end == '\0', "not a number", text, value);
    const long double error = std::fabs(shown - static_cast<long double>(value));
    require(error <= kind.tolerance * std::fabs(value) + std::numeric_limits<double>::denorm_min(),
            "value not kept", text, value);
}

void check_double(double value) {
    const std::string exponent = report::exponent_field(value);
    check_field(kExponent, exponent, value);
    if (std::isfinite(value) && value != 0.0) {
        // 0.dddddd with d1 not zero.
        const std::size_t at = exponent.find("0.");
        require(at != std::string::npos && exponent[at + 2] != '0', "mantissa", exponent, value);
    }
    check_field(kGeneral, report::general_field(value), value);
    check_field(kFreeDouble, report::free_double_field(value), value);
}

void check_integer(int value) {
    const std::string text = report::integer_field(value);
    require(text.size() == 4, "integer width", text, value);
    if (value < -999 || value > 9999) return require(text == "****", "overflow", text, value);
    require(std::atoi(text.c_str()) == value && text.back() != ' ', "integer", text, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t bytes[16] = {};
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    double d;
    float f;
    int i;
    std::memcpy(&d, bytes, sizeof d);
    std::memcpy(&f, bytes + 8, sizeof f);
    std::memcpy(&i, bytes + 12, sizeof i);
    check_double(d);
    check_field(kFreeSingle, report::free_single_field(f), f);
    check_integer(i);

    if (size > 0 && size < 64) {
        const std::string text(reinterpret_cast<const char*>(data), size);
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0') {
            check_double(value);
            if (!(std::fabs(value) > std::numeric_limits<float>::max())) {
                const float single = static_cast<float>(value);
                check_field(kFreeSingle, report::free_single_field(single), single);
            }
        }
    }
    return 0;
}
