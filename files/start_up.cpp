/*
 * Loads a day's parameters and external inputs and builds the starting problem from them. read_day
 * fills P, EXT and NEXT of a field; set_up relies on NEXT and EXT for its checks and its time
 * grid, so the field has to be loaded first. Failures leave in two ways: as a FatalError that
 * carries its text, or through stop_with, which reports to messages and then throws
 * StartUpStopped. read_parameter_file is a separate entry that reports by FatalError alone.
 */
#include "files/start_up.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/reader.hpp"
#include "files/replace_file.hpp"
#include "files/settings.hpp"
#include "files/warm_start.hpp"

namespace opt {

// A malformed number comes back as false with its description in bad, because the callers report
// it differently: read_parameter_file as a FatalError, read_parameters through messages. A short
// file or a failed read throws from here for both, for example "pv.txt: end of file after 5 of 18
// values".
bool read_parameter_values(std::FILE* file, const char* name,
                           std::array<double, model::kParameters>& P, std::string& bad) {
    input::FreeFormatReader reader(file);
    int got = 0;
    switch (reader.read_record(P, got)) {
        case input::FreeFormatReader::Result::kOk:
            return true;
        case input::FreeFormatReader::Result::kEndOfFile:
            throw report::FatalError(std::string(name) + ": end of file after " +
                                     std::to_string(got) + " of 18 values");
        case input::FreeFormatReader::Result::kBadValue:
            bad = input::not_a_number(name, reader);
            return false;
        case input::FreeFormatReader::Result::kReadError:
            break;
    }
    throw report::FatalError(std::string(name) + ": cannot read: " + std::strerror(errno));
}

void read_parameter_file(const std::string& name, std::array<double, model::kParameters>& P) {
    struct stat st;
    std::string why, bad;
    FilePtr file = open_small_file(name, 0, st, why);
    if (!file) throw report::FatalError(name + (st.st_mode == 0 ? ": cannot open: " : ": ") + why);
    if (!read_parameter_values(file.get(), name.c_str(), P, bad)) throw report::FatalError(bad);
}

namespace {

// Opens an input file, creating a missing one empty when asked to (never in
// the system's /dev or /proc, where no file is made). A directory or an open
// failure gives a null pointer.
FilePtr open_input(const std::string& name, bool create_missing) {
    const bool create = create_missing && !report::written_into(name);
    const int flags = O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0) return FilePtr(nullptr, &std::fclose);
    struct stat st;
    // A directory can be opened read-only without an error, so it has to be recognised here.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return FilePtr(nullptr, &std::fclose);
    }
    std::FILE* file = ::fdopen(fd, "rb");
    // Until fdopen succeeds the descriptor has no other owner; afterwards fclose closes it
    // together with the stream.
    if (file == nullptr) ::close(fd);
    return FilePtr(file, &std::fclose);
}

[[noreturn]] void stop_with(StartUpMessages& messages, const char* text,
                            const std::string& detail = "") {
    messages.input_error(text, detail);
    throw StartUpStopped{};
}

// An empty folder means the working directory; joining it with a slash would give /pv.txt in the
// root.
std::string in_folder(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

void read_parameters(const std::string& name, std::array<double, model::kParameters>& P,
                     StartUpMessages& messages, bool create_missing) {
    // A few numbers: what is not a small regular file (a FIFO, /dev/zero)
    // is refused at once rather than waited on or read without end.
    const bool create = create_missing && !report::written_into(name);
    struct stat st;
    std::string why;
    FilePtr file = open_small_file(name, create ? O_CREAT : 0, st, why);
    if (!file) {
        // A directory or a failed open keeps its plain console line.
        const bool refused = st.st_mode != 0 && !S_ISDIR(st.st_mode);
        stop_with(messages, "  Error reading parameter file", refused ? name + ": " + why : "");
    }
    std::string bad;
    if (!read_parameter_values(file.get(), name.c_str(), P, bad)) {
        stop_with(messages, "  Error reading parameter file", bad);
    }
}

// Returns the number of complete rows stored. An empty file gives 0 without complaint here; set_up
// later stops on it because NEXT is below 3.
int read_external_inputs(const std::string& name, std::array<double, engine::kTableRows * 4>& EXT,
                         StartUpMessages& messages, bool create_missing) {
    FilePtr file = open_input(name, create_missing);
    if (!file) stop_with(messages, "  Error reading external input file");
    input::FreeFormatReader reader(file.get());
    int rows = 0;
    while (true) {
        double row[4];
        int got = 0;
        const auto result = reader.read_record(row, got);
        if (result == input::FreeFormatReader::Result::kEndOfFile) break;  // incomplete row dropped
        if (result == input::FreeFormatReader::Result::kBadValue) {
            throw report::FatalError(input::not_a_number(name, reader));
        }
        if (result == input::FreeFormatReader::Result::kReadError) {
            throw report::FatalError(name + ": cannot read: " + std::strerror(errno));
        }
        ++rows;
        // The table counts as too long once one more complete row has been read: exactly
        // kTableRows rows pass without a warning, and the surplus row is not stored.
        if (rows > engine::kTableRows) {
            rows = engine::kTableRows;
            messages.warning(" Warning: Length external data exceeds internal array length");
            break;
        }
        // EXT is laid out by column, each kTableRows long: with rows at 2, the third value (c = 2)
        // goes to index 2 * kTableRows + 1.
        for (int c = 0; c < 4; ++c)
            EXT[static_cast<std::size_t>(c) * engine::kTableRows + rows - 1] = row[c];
    }
    return rows;
}

}  // namespace

void CONINI(Profile& profile) {
    profile.fill(settings::kInitialFlow);
}

void read_day(const std::string& folder, engine::Field& field, StartUpMessages& messages,
              bool create_missing) {
    read_parameters(in_folder(folder, "pv.txt"), field.P, messages, create_missing);
    field.NEXT =
        read_external_inputs(in_folder(folder, "extinp.txt"), field.EXT, messages, create_missing);
}

void set_up(Problem& problem, StartUpMessages& messages) {
    using namespace settings;
    engine::Field& field = problem.field;
    // Has to come before the final time check below, which reads EXT[NEXT - 1] and would index
    // before the array if there were no rows.
    if (field.NEXT < 3) stop_with(messages, "  More than 2 external data points required");

    problem.x0.fill(kInitialTemperature);
    for (int i = 0; i < engine::kTemps; ++i) problem.perturbation[i] = kTemperaturePerturbation;
    problem.perturbation[32] = kFlowPerturbation;
    problem.upper = kUpperFlow;
    problem.lower = kLowerFlow;
    field.steps.step = kIntegrationStep;
    field.steps.min_step = field.steps.step;
    // Grid times count from the first value of the first row: if EXT[0] is 30, the points are 30,
    // 90, 150 and so on.
    for (int i = 0; i < engine::kTimePoints; ++i) {
        problem.grid[i] = static_cast<double>(i) * kIntervalLength + field.EXT[0];
    }
    if (problem.grid[engine::kIntervals] > field.EXT[field.NEXT - 1]) {
        messages.warning(" Warning: Final time exceeds external input data");
    }
    // Keeps a step from spanning more than one interval; with 2.0 against 60.0 both values stay as
    // set above.
    if (field.steps.step > kIntervalLength) {
        field.steps.step = kIntervalLength;
        field.steps.min_step = kIntervalLength;
    }
}

}  // namespace opt
