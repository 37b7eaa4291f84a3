// Feeds arbitrary bytes to the free-format reader as the program reads its
// files: one record of 18 values (pv.txt), rows of 4 up to the row limit
// (extinp.txt), records of 3 (time.dat). Checks what every caller relies on.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "files/reader.hpp"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

using Result = input::FreeFormatReader::Result;

void read_records(const std::uint8_t* data, std::size_t size, int per_record, int max_records) {
    // fmemopen refuses an empty buffer; any one byte will do, the size says 0.
    static char empty[1];
    void* buffer = size > 0 ? const_cast<std::uint8_t*>(data) : static_cast<void*>(empty);
    std::FILE* file = ::fmemopen(buffer, size, "rb");
    require(file != nullptr, "fmemopen");
    input::FreeFormatReader reader(file);
    long long offset = 0;
    for (int r = 0; r < max_records; ++r) {
        double values[18];
        int got = -1;
        const Result result = reader.read_record(std::span<double>(values, per_record), got);
        require(reader.offset() >= offset, "the reader went back");
        offset = reader.offset();
        require(offset <= static_cast<long long>(size), "read past the end");
        require(got >= 0 && got <= per_record, "value count out of range");
        require((result == Result::kOk) == (got == per_record), "count and result disagree");
        for (int i = 0; i < got; ++i) require(!std::isnan(values[i]), "a NaN from decimal text");
        if (result == Result::kOk) {
            // A record takes the rest of its last line with it.
            require(
                offset == static_cast<long long>(size) || (offset > 0 && data[offset - 1] == '\n'),
                "record ended inside a line");
            continue;
        }
        if (result == Result::kEndOfFile)
            require(offset == static_cast<long long>(size), "early end");
        if (result == Result::kBadValue) {
            require(!reader.bad_token().empty(), "empty bad token");
            long lines = 1;
            for (long long i = 0; i < offset; ++i) lines += data[i] == '\n';
            require(reader.bad_line() >= 1 && reader.bad_line() <= lines, "bad line out of range");
            const std::string shown = input::printable(reader.bad_token());
            require(shown.size() <= 32 * 4 + 3, "diagnostic too long");
            for (const char c : shown) require(c >= 0x20 && c < 0x7f, "unprintable diagnostic");
        }
        require(result != Result::kReadError, "read error on memory");
        break;
    }
    std::fclose(file);
}

// The accepted number forms, written independently of the parser.
const std::regex kNumber("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eEdD][+-]?[0-9]+)?");

void check_token(const std::uint8_t* data, std::size_t size) {
    if (size > 64) return;
    const std::string token(reinterpret_cast<const char*>(data), size);
    double value = 0.0;
    const bool accepted = input::parse_number(token, value);
    require(accepted == std::regex_match(token, kNumber), "accepts other than the number forms");
    if (!accepted) return;
    std::string c_form = token;
    for (char& c : c_form) {
        if (c == 'd' || c == 'D') c = 'e';
    }
    const double expected = std::strtod(c_form.c_str(), nullptr);
    require(value == expected, "value differs from strtod");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_records(data, size, 18, 1);
    read_records(data, size, 4, 1031);
    read_records(data, size, 3, 100);
    check_token(data, size);
    return 0;
}
