/*
 * Turns a plant's log into rows that the rest of the estimator can rely on, or refuses it with
 * words that name the row or line at fault. One test judges a single row against the one before
 * it, and two callers share it: the check of rows already in memory, which throws
 * std::invalid_argument, and the file reader, which throws report::FatalError with the file's
 * name. The reader applies the test before it stores a row, so each stored row has passed and can
 * serve as the next one's predecessor.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "estimator/estimator.hpp"
#include "files/fatal_error.hpp"
#include "files/reader.hpp"

namespace estimator {

using input::shown;

namespace {
constexpr int kColumns = 6;
// Far more than any window needs; bounds the memory a wrong file can take.
constexpr std::size_t kMostRows = 1000000;

std::string too_few(std::size_t rows) {
    return std::to_string(rows) + (rows == 1 ? " row" : " rows") + "; at least 2 are needed";
}
}  // namespace

// What is wrong with a row after `previous` (null for the first); empty
// when nothing is.
std::string row_fault(const LogRow& row, const LogRow* previous) {
    const struct {
        double value;
        const char* what;
    } entries[] = {{row.time, "the time"},
                   {row.flow, "the flow"},
                   {row.irradiance, "the irradiance"},
                   {row.ambient, "the ambient temperature"},
                   {row.inlet, "the inlet temperature"}};
    for (const auto& e : entries) {
        // NaN gets its own wording because the reader lets it through in every column; it is
        // refused here for all but the outlet.
        if (std::isnan(e.value)) return std::string(e.what) + " is nan; only the outlet may be";
        if (!std::isfinite(e.value)) {
            return std::string(e.what) + " is not finite (" + shown(e.value) + ")";
        }
    }
    if (std::isinf(row.outlet))
        return "the outlet temperature is not finite (" + shown(row.outlet) + ")";
    if (!(row.flow > 0.0)) return "the flow is not positive (" + shown(row.flow) + ")";
    // Written as a negated "greater than", so an equal time is refused as well as an earlier one:
    // 60 after 60 fails.
    if (previous && !(row.time > previous->time)) {
        return "the time (" + shown(row.time) + ") is not after the one before it (" +
               shown(previous->time) + ")";
    }
    return {};
}

void check_rows(std::span<const LogRow> rows, int first_number) {
    if (rows.size() < 2) {
        throw std::invalid_argument(too_few(rows.size()));
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Row 0 has no predecessor, so its time is not compared with anything.
        const std::string fault = row_fault(rows[r], r > 0 ? &rows[r - 1] : nullptr);
        if (!fault.empty())
            throw std::invalid_argument(
                "row " + std::to_string(r + static_cast<std::size_t>(first_number)) + ": " + fault);
    }
}

// The caller's vector is emptied first and filled as rows pass, so after a throw it holds the rows
// before the fault.
void read_log(std::FILE* file, const std::string& name, std::vector<LogRow>& rows) {
    rows.clear();
    input::FreeFormatReader reader(file);
    reader.accept_nan(true);
    const auto refuse = [&](long line, const std::string& what) {
        throw report::FatalError(name + ": line " + std::to_string(line) + ": " + what);
    };
    while (true) {
        double v[kColumns];
        long lines[kColumns];
        int got = 0;
        const auto status = reader.read_record(v, got, lines);
        if (status == input::FreeFormatReader::Result::kBadValue) {
            throw report::FatalError(input::not_a_number(name, reader));
        }
        if (status == input::FreeFormatReader::Result::kReadError) {
            throw report::FatalError(name + ": cannot read: " + std::strerror(errno));
        }
        // End of file ends the loop only when nothing was read with it. A last record cut short
        // goes on to the count below and is refused there.
        if (status == input::FreeFormatReader::Result::kEndOfFile && got == 0) break;
        // A row stands on one line: a short one must not borrow from the next.
        int on_line = 1;
        while (on_line < got && lines[on_line] == lines[0]) ++on_line;
        if (on_line < kColumns) {
            refuse(lines[0], std::to_string(on_line) + (on_line == 1 ? " number" : " numbers") +
                                 "; a row holds 6: time, flow, outlet, irradiance, ambient and"
                                 " inlet temperature");
        }
        const LogRow row = {v[0], v[1], v[2], v[3], v[4], v[5]};
        const std::string fault = row_fault(row, rows.empty() ? nullptr : &rows.back());
        if (!fault.empty()) refuse(lines[0], fault);
        // Tested before the push, so a log of exactly kMostRows rows is accepted and the next row
        // throws.
        if (rows.size() == kMostRows) {
            throw report::FatalError(name + ": more than " + std::to_string(kMostRows) + " rows");
        }
        rows.push_back(row);
    }
    if (rows.size() < 2) {
        throw report::FatalError(name + ": " + too_few(rows.size()));
    }
}

}  // namespace estimator
