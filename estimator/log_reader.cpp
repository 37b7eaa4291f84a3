#include <cerrno>
#include <cstring>

#include "estimator/estimator.hpp"
#include "optimizer/reader.hpp"
#include "optimizer/reports.hpp"
#include "optimizer/warm_start.hpp"

namespace estimator {

namespace {
constexpr int kColumns = 6;
// Far more than any window needs; bounds the memory a wrong file can take.
constexpr std::size_t kMostRows = 1000000;
}  // namespace

void read_log(const std::string& name, std::vector<LogRow>& rows) {
    rows.clear();
    const opt::FilePtr file = opt::open_existing(name);
    input::FreeFormatReader reader(file.get());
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
        if (rows.size() == kMostRows) {
            throw report::FatalError(name + ": more than " + std::to_string(kMostRows) + " rows");
        }
        rows.push_back(row);
    }
    if (rows.size() < 2) {
        throw report::FatalError(name + ": " + std::to_string(rows.size()) +
                                 (rows.size() == 1 ? " row" : " rows") + "; at least 2 are needed");
    }
}

}  // namespace estimator
