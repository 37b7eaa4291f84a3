/*
 * Turns a character stream into doubles, one record at a time. read_record asks next_token for one
 * token per value and hands it to parse_number, unless it is an accepted NaN. Bytes are counted in
 * next_char, lines in next_token and skip_rest_of_line. Those two share at_line_start_, so that a
 * line end already consumed behind a token is not looked for again.
 */
#include "files/reader.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>

namespace input {

namespace {
constexpr std::size_t kTokenCap = 128;  // longer tokens are never numbers we accept

bool is_separator(int c) {
    return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n';
}

bool is_nan_token(const std::string& token) {
    return token.size() == 3 && std::tolower(static_cast<unsigned char>(token[0])) == 'n' &&
           std::tolower(static_cast<unsigned char>(token[1])) == 'a' &&
           std::tolower(static_cast<unsigned char>(token[2])) == 'n';
}
}  // namespace

int FreeFormatReader::next_char() {
    const int c = std::getc(file_);
    if (c != EOF) ++offset_;
    return c;
}

bool FreeFormatReader::next_token() {
    int c;
    do {
        c = next_char();
        if (c == '\n') {
            ++line_;
            at_line_start_ = true;
        }
    } while (c != EOF && is_separator(c));
    if (c == EOF) return false;
    at_line_start_ = false;
    token_.clear();
    token_truncated_ = false;
    // Taken before the terminator is read: a newline right behind the token advances line_ and
    // would put the token one line too far down.
    token_line_ = line_;
    while (c != EOF && !is_separator(c)) {
        // Tested before the push, so a token of exactly 128 characters passes; the 129th is
        // consumed but not kept.
        if (token_.size() == kTokenCap) {
            // Already not a number: stop here, so that an endless token
            // (a link to /dev/zero, a huge binary file) ends the read at once.
            token_truncated_ = true;
            return true;
        }
        token_.push_back(static_cast<char>(c));
        c = next_char();
    }
    // With the lines "1 2" and "3 4" read two values at a time, the token 2 consumes its line end;
    // without this flag the closing skip would discard "3 4".
    if (c == '\n') {
        ++line_;
        at_line_start_ = true;
    }
    return true;
}

void FreeFormatReader::skip_rest_of_line() {
    if (at_line_start_) return;
    int c;
    do {
        c = next_char();
    } while (c != EOF && c != '\n');
    if (c == '\n') ++line_;
    at_line_start_ = true;
}

FreeFormatReader::Result FreeFormatReader::read_record(std::span<double> values, int& got,
                                                       std::span<long> lines) {
    got = 0;
    skip_rest_of_line();
    for (double& v : values) {
        // getc returns EOF both at the end of the file and on a failed read; ferror tells them
        // apart.
        if (!next_token()) return std::ferror(file_) ? Result::kReadError : Result::kEndOfFile;
        if (accept_nan_ && !token_truncated_ && is_nan_token(token_)) {
            v = std::numeric_limits<double>::quiet_NaN();
        } else if (token_truncated_ || !parse_number(token_, v)) {
            bad_token_ = token_truncated_ ? token_ + "..." : token_;
            bad_line_ = token_line_;
            return Result::kBadValue;
        }
        if (!lines.empty()) lines[static_cast<std::size_t>(got)] = token_line_;
        ++got;
    }
    skip_rest_of_line();
    // A failed read ends the last token just as the end of the file does, so a number cut short
    // that way is caught here.
    if (std::ferror(file_)) return Result::kReadError;
    return Result::kOk;
}

// Copies the token into text while checking its form, writing d or D as e because strtod does not
// know that exponent letter: 1.5D+03 becomes 1.5e+03 and gives 1500. "5." and ".5" pass, a lone
// point does not. On false, value is untouched.
bool parse_number(const std::string& token, double& value) {
    std::string text;
    std::size_t i = 0;
    const std::size_t n = token.size();
    if (i < n && (token[i] == '+' || token[i] == '-')) text.push_back(token[i++]);
    std::size_t mantissa_digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(token[i]))) {
        text.push_back(token[i++]);
        ++mantissa_digits;
    }
    if (i < n && token[i] == '.') {
        text.push_back(token[i++]);
        while (i < n && std::isdigit(static_cast<unsigned char>(token[i]))) {
            text.push_back(token[i++]);
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) return false;
    if (i < n && (token[i] == 'e' || token[i] == 'E' || token[i] == 'd' || token[i] == 'D')) {
        text.push_back('e');
        ++i;
        if (i < n && (token[i] == '+' || token[i] == '-')) text.push_back(token[i++]);
        std::size_t exponent_digits = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(token[i]))) {
            text.push_back(token[i++]);
            ++exponent_digits;
        }
        if (exponent_digits == 0) return false;
    }
    if (i != n) return false;
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

std::string not_a_number(const std::string& name, const FreeFormatReader& reader) {
    return name + ": line " + std::to_string(reader.bad_line()) + ": '" +
           printable(reader.bad_token()) + "' is not a number";
}

std::string shown(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

}  // namespace input
