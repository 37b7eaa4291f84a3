// Feeds arbitrary bytes to the log reader of vantra-estimate. Either the
// rows it returns are fit for the estimate (the checks the fit makes pass),
// or it refuses with one printable line that names the log.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimator/estimator.hpp"
#include "files/fatal_error.hpp"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // fmemopen refuses an empty buffer; any one byte will do, the size says 0.
    static char empty[1];
    void* buffer = size > 0 ? const_cast<std::uint8_t*>(data) : static_cast<void*>(empty);
    std::FILE* file = ::fmemopen(buffer, size, "rb");
    require(file != nullptr, "fmemopen");
    std::vector<estimator::LogRow> rows;
    try {
        estimator::read_log(file, "log", rows);
        try {
            estimator::check_rows(rows);
        } catch (const std::invalid_argument&) {
            require(false, "rows read that the fit refuses");
        }
    } catch (const report::FatalError& e) {
        const std::string line = e.what();
        require(line.starts_with("log: "), "diagnostic without the log's name");
        require(line.size() < 400, "diagnostic too long");
        for (const char c : line) require(c >= 0x20 && c < 0x7f, "unprintable diagnostic");
    }
    std::fclose(file);
    return 0;
}
