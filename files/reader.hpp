// Free-format number reader for pv.txt, extinp.txt and time.dat.
//
// Values are separated by blanks, tabs, commas and line ends. A record
// (one read) starts at the beginning of a line, takes the next values across
// as many lines as needed, and skips whatever follows its last value on that
// line. Blank lines are passed over. Numbers are decimal, optionally signed,
// with an optional exponent introduced by e, E, d or D. Memory use is
// bounded whatever the file holds: tokens are capped, lines are streamed.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "engine/printable.hpp"

namespace input {

class FreeFormatReader {
  public:
    explicit FreeFormatReader(std::FILE* file) : file_(file) {}

    enum class Result { kOk, kEndOfFile, kBadValue, kReadError };

    // Reads values.size() values; `got` counts those converted. On kBadValue,
    // bad_token() and bad_line() describe the offending text and the reader
    // stops inside it: read no further. A non-empty `lines`, at least as long
    // as `values`, receives the line of each value converted.
    Result read_record(std::span<double> values, int& got, std::span<long> lines = {});

    // Whether `nan` (any case) reads as a quiet NaN; off unless set.
    void accept_nan(bool on) { accept_nan_ = on; }

    const std::string& bad_token() const { return bad_token_; }
    long bad_line() const { return bad_line_; }
    // Bytes consumed so far, the skipped rest of the last record's line included.
    long long offset() const { return offset_; }

  private:
    int next_char();
    // Returns false at end of file; the token text is left in token_.
    bool next_token();
    void skip_rest_of_line();

    std::FILE* file_;
    std::string token_;
    bool token_truncated_ = false;
    long line_ = 1;
    long token_line_ = 0;
    bool at_line_start_ = true;
    bool accept_nan_ = false;
    long long offset_ = 0;
    std::string bad_token_;
    long bad_line_ = 0;
};

// Converts one token; false when it is not a number of the accepted form.
bool parse_number(const std::string& token, double& value);

// Printable form of a token for diagnostics (control bytes escaped, capped).
using engine::printable;

// A number for diagnostics: as many digits as tell it (%.15g).
std::string shown(double value);

// "<name>: line <n>: '<token>' is not a number" after a kBadValue.
std::string not_a_number(const std::string& name, const FreeFormatReader& reader);

}  // namespace input
