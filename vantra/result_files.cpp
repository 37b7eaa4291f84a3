/*
 * Assembles the text of each result file in memory and passes it to replace_file in a single call.
 * SAVSOL and write_sizes build theirs from the values they are given, while update_progress_log
 * first recovers the earlier lines from the file itself. progress_log_line is the one place that
 * lays out a time.dat line, so lines made for a log kept in memory match those added here.
 */
#include "vantra/result_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "files/format.hpp"
#include "files/reader.hpp"
#include "files/replace_file.hpp"

namespace report {

namespace {
[[noreturn]] void io_failure(const std::string& name, const std::string& what, int error) {
    throw FatalError(name + ": " + what + ": " + std::strerror(error));
}

}  // namespace

void write_sizes(double integration_step, const engine::Perturbation& perturbation, double lower,
                 double upper, KeptStreams& streams) {
    // Slots 0 to 5 hold the sizes, 6 the step, 7 to 39 the perturbation and 40 and 41 the bounds.
    // This fits only while engine::kZ is 33: a smaller value would leave slots unset, a larger one
    // would run into the bounds.
    double values[42];
    const float sizes[6] = {32.0f, 1.0f, 4.0f, 18.0f, 3.0f, 180.0f};
    for (int i = 0; i < 6; ++i) values[i] = sizes[i];
    values[6] = integration_step;
    for (int i = 0; i < engine::kZ; ++i) values[7 + i] = perturbation[i];
    values[40] = lower;
    values[41] = upper;
    std::string out;
    append_exponent_group(out, values, 42);
    replace_file("sizes.dat", out, streams);
}

namespace {
// Drops the trailing blanks of a padded name, so that "vantra.dat" followed by ten blanks opens as
// "vantra.dat".
std::string trimmed(const char* name20) {
    std::string name(name20);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}
}  // namespace

void SAVSOL(const engine::Profile& profile, const engine::Trajectory& traj,
            const engine::TimeGrid& grid, const char* name20, KeptStreams& streams) {
    std::string out;
    // Reserves 110048 bytes so the string need not grow block by block; a wrong figure would cost
    // only reallocations.
    out.reserve(181 * 4 * 152);
    double block[34];
    for (int k = 0; k < engine::kTimePoints; ++k) {
        block[0] = grid[k];
        // The controls belong to intervals, one fewer than the time points, so the last block has
        // no control to read and carries 0.0.
        block[1] = k < engine::kIntervals ? profile[k] : 0.0;
        for (int i = 0; i < engine::kTemps; ++i) block[2 + i] = traj.at(k, i);
        append_exponent_group(out, block, 34);
    }
    replace_file(trimmed(name20), out, streams);
}

void update_progress_log(int iteration, double elapsed, double cost, KeptStreams& streams) {
    const char* name = "time.dat";
    std::string kept;
    // A device or FIFO keeps nothing to read back: it gets the new line alone.
    if (iteration > 1 && !written_into(name)) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name, "rb"), &std::fclose);
        if (!file) io_failure(name, "cannot read", errno);
        input::FreeFormatReader reader(file.get());
        // Reads iteration - 1 records, three of them for iteration 4, to check them and find where
        // they end; the values themselves are not used.
        for (int line = 1; line < iteration; ++line) {
            double values[3];
            int got = 0;
            switch (reader.read_record(values, got)) {
                case input::FreeFormatReader::Result::kOk:
                    break;
                case input::FreeFormatReader::Result::kEndOfFile:
                    throw FatalError(std::string(name) + ": end of file after " +
                                     std::to_string(line - 1) + " of " +
                                     std::to_string(iteration - 1) + " lines");
                case input::FreeFormatReader::Result::kBadValue:
                    throw FatalError(input::not_a_number(name, reader));
                case input::FreeFormatReader::Result::kReadError:
                    io_failure(name, "cannot read", errno);
            }
        }
        // The earlier lines stay byte for byte as they were.
        std::rewind(file.get());
        // Keeps the bytes up to the reader's offset, so whatever follows the records just read is
        // dropped.
        kept.resize(static_cast<std::size_t>(reader.offset()));
        if (!kept.empty() && std::fread(kept.data(), 1, kept.size(), file.get()) != kept.size()) {
            io_failure(name, "cannot read", errno);
        }
        // Ends an unterminated last line, which would otherwise run together with the new one.
        if (!kept.empty() && kept.back() != '\n') kept += "\r\n";
    }
    kept += progress_log_line(iteration, elapsed, cost);
    replace_file(name, kept, streams);
}

std::string progress_log_line(int iteration, double elapsed, double cost) {
    // The iteration goes through float, which holds whole numbers exactly up to 16777216.
    return free_single_field(static_cast<float>(iteration)) + free_double_field(elapsed) +
           free_double_field(cost) + "\r\n";
}

}  // namespace report
