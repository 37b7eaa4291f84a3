#include "files/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace report {

namespace {

std::string right_align(const std::string& text, std::size_t width) {
    if (text.size() >= width) return text;
    return std::string(width - text.size(), ' ') + text;
}

// Non-finite values have no decimal form; they print as a word in the field.
const char* non_finite_word(double value) {
    return std::isnan(value) ? "NaN" : (value < 0 ? "-Infinity" : "Infinity");
}

bool non_finite(double value, std::size_t width, std::string& out) {
    if (std::isfinite(value)) return false;
    out = right_align(non_finite_word(value), width);
    return true;
}

// Rounds |value| to `digits` significant digits (at most 17): writes them to
// `mantissa` and returns the decimal exponent x of the form d1.d2... x 10^x
// (after any carry). to_chars rounds the exact binary value as printf's %.*e
// does, many times faster; the result files hold thousands of fields.
int round_digits(double value, int digits, char* mantissa) {
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                                                 std::chars_format::scientific, digits - 1);
    const char* end = r.ptr;
    const char* e = std::find(static_cast<const char*>(buf), end, 'e');
    mantissa[0] = buf[0];
    if (e > buf + 2) std::copy(static_cast<const char*>(buf + 2), e, mantissa + 1);
    int x = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, x);
    return x;
}

void round_digits(double value, int digits, std::string& mantissa, int& x) {
    char buf[17];
    x = round_digits(value, digits, buf);
    mantissa.assign(buf, static_cast<std::size_t>(digits));
}

// Positional form with `decimals` digits after the point, the point always written.
std::string positional(double value, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%#.*f", decimals, std::fabs(value));
    std::string out(value < 0 ? "-" : "");
    out += buf;
    return out;
}

std::string signed_exponent(int x, int width) {
    std::string digits = std::to_string(std::abs(x));
    if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
    return (x < 0 ? "-" : "+") + digits;
}

}  // namespace

std::string integer_field(int value) {
    if (value > 9999 || value < -999) return "****";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%4d", value);
    return buf;
}

namespace {
constexpr int kExponentWidth = 15;

// The exponent field written into out[0, 15): the result files hold
// thousands of them, so no strings on the way.
void exponent_chars(double value, char* out) {
    std::fill(out, out + kExponentWidth, ' ');
    const auto right = [&](const char* text, std::size_t n) {
        std::copy(text, text + n, out + kExponentWidth - n);
    };
    if (!std::isfinite(value)) {
        const char* word = non_finite_word(value);
        right(word, std::strlen(word));
        return;
    }
    if (value == 0.0) {
        right("0.000000E+00", 12);
        return;
    }
    char text[16];
    char* t = text;
    if (value < 0) *t++ = '-';
    *t++ = '0';
    *t++ = '.';
    const int x = round_digits(value, 6, t) + 1;  // 0.d1d2... form
    t += 6;
    const int ax = x < 0 ? -x : x;
    if (ax <= 99) *t++ = 'E';
    *t++ = x < 0 ? '-' : '+';
    if (ax > 99) *t++ = static_cast<char>('0' + ax / 100);
    *t++ = static_cast<char>('0' + ax / 10 % 10);
    *t++ = static_cast<char>('0' + ax % 10);
    right(text, static_cast<std::size_t>(t - text));
}
}  // namespace

std::string exponent_field(double value) {
    char field[kExponentWidth];
    exponent_chars(value, field);
    return std::string(field, kExponentWidth);
}

std::string general_field(double value) {
    std::string out;
    if (non_finite(value, 15, out)) return out;
    if (value == 0.0) return right_align("0.00000", 11) + "    ";
    std::string digits;
    int x = 0;
    round_digits(value, 6, digits, x);
    const int i = x + 1;  // digits before the point
    if (i >= 0 && i <= 6) return right_align(positional(value, 6 - i), 11) + "    ";
    return exponent_field(value);
}

std::string free_double_field(double value) {
    std::string out;
    if (non_finite(value, 24, out)) return out;
    if (value == 0.0) return right_align("0.000000000000000E+000", 24);
    std::string digits;
    int x = 0;
    round_digits(value, 15, digits, x);
    const int i = x + 1;
    if (i >= 0 && i <= 15) return right_align(positional(value, 15 - i), 19) + "     ";
    round_digits(value, 16, digits, x);
    std::string text(value < 0 ? "-" : "");
    text += digits.substr(0, 1) + "." + digits.substr(1) + "E" + signed_exponent(x, 3);
    return right_align(text, 24);
}

std::string free_single_field(float value_single) {
    const double value = value_single;
    std::string out;
    if (non_finite(value, 15, out)) return out;
    if (value == 0.0) return right_align("0.0000000E+00", 15);
    std::string digits;
    int x = 0;
    round_digits(value, 7, digits, x);
    const int i = x + 1;
    if (i >= 0 && i <= 7) return right_align(positional(value, 7 - i), 11) + "    ";
    round_digits(value, 8, digits, x);
    std::string text(value < 0 ? "-" : "");
    text += digits.substr(0, 1) + "." + digits.substr(1) + "E" + signed_exponent(x, 2);
    return right_align(text, 15);
}

void append_exponent_group(std::string& out, const double* values, int count) {
    char field[kExponentWidth];
    for (int i = 0; i < count; ++i) {
        exponent_chars(values[i], field);
        out.append(field, kExponentWidth);
        if (i % 10 == 9 || i == count - 1) out += "\r\n";
    }
}

}  // namespace report
