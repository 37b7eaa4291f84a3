// A year of plant.log at a row every 10 s, rotated every simulated midnight
// by logrotate with the package's own file: no row lost, the files within
// their bound, and a controller started just after a rotation reading its
// rows back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "vantra-control/plant_log.hpp"

namespace fs = std::filesystem;
using testing_support::ScratchDir;

namespace {

constexpr int kDays = 365;
constexpr int kRowsPerDay = 8640;  // one every 10 s
constexpr int kNoon = kRowsPerDay / 2;
// The guide's bound for one loop's plant.log and its rotated files.
constexpr long long kMostBytes = 100LL << 20;

std::string logrotate() {
    for (const char* p : {"/usr/sbin/logrotate", "/sbin/logrotate"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

// The package's logrotate file for the plant log in `folder`, run as
// whoever runs the test.
std::string rotation_config(const fs::path& folder) {
    std::ifstream in(VANTRA_LOGROTATE_FILE);
    std::ostringstream out;
    std::string line;
    bool paths = false;
    while (std::getline(in, line)) {
        if (line.rfind("/var/lib/vantra/", 0) == 0) {
            out << (folder / "plant.log").string() << " {\n";
            paths = true;
        } else if (line.find("\tsu ") == std::string::npos) {
            out << line << '\n';
        }
    }
    EXPECT_TRUE(paths) << VANTRA_LOGROTATE_FILE << ": no /var/lib/vantra/ line";
    return out.str();
}

void rotate(const std::string& program, const fs::path& dir, bool force) {
    const std::string command = program + (force ? " -f" : "") + " -s " +
                                (dir / "logrotate.state").string() + " " +
                                (dir / "logrotate.conf").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The day is told by the ambient temperature, the row by the time of day;
// the flow, outlet and irradiance vary as measured ones do, so that the
// rotated files compress as a plant's do.
control::Measurement sample(int day, int row) {
    const long long k = static_cast<long long>(day) * kRowsPerDay + row;
    return {0,
            0.004 + static_cast<double>(k * 7919 % 2000) * 1e-6,
            200.0 + static_cast<double>(k * 104729 % 40000) * 1e-3,
            600.0 + static_cast<double>(k * 15485863 % 400000) * 1e-3,
            -18.0 + 0.1 * day,
            150.0 + static_cast<double>(k * 31 % 1000) * 1e-3};
}

std::string row_text(const control::Measurement& m, double time) {
    char text[160];
    std::snprintf(text, sizeof text, "%.3f %.9g %.4f %.3f %.4f %.4f\n", time, m.flow, m.outlet,
                  m.irradiance, m.ambient, m.inlet);
    return text;
}

// Every row of the plant log and its rotated files, oldest first.
std::vector<std::string> all_rows(const fs::path& dir, int& files) {
    std::vector<std::string> rows;
    files = 0;
    for (int n = 99; n >= 0; --n) {
        const fs::path plain =
            n == 0 ? dir / "plant.log" : dir / ("plant.log." + std::to_string(n));
        const fs::path packed = plain.string() + ".gz";
        std::string command;
        if (fs::exists(packed)) {
            command = "gzip -dc " + packed.string();
        } else if (fs::exists(plain)) {
            command = "cat " + plain.string();
        } else {
            continue;
        }
        ++files;
        FILE* in = ::popen(command.c_str(), "r");
        if (!in) continue;
        char line[256];
        while (std::fgets(line, sizeof line, in)) rows.emplace_back(line);
        ::pclose(in);
    }
    return rows;
}

}  // namespace

TEST(LogRotation, AYearOfPlantLogLosesNoRowAndARestartReadsItsRowsBack) {
    const std::string program = logrotate();
    if (program.empty()) GTEST_SKIP() << "logrotate is not installed";
    ScratchDir dir;
    testing_support::spit(dir / "logrotate.conf", rotation_config(dir.path()));
    const fs::path path = dir / "plant.log";

    std::string note;
    int rotations = 0;
    {
        std::vector<std::string> notes;
        control::PlantLog log(path.string(), 600.0);
        log.open(notes);
        for (int day = 0; day < kDays; ++day) {
            for (int row = 0; row < kRowsPerDay; ++row) {
                ASSERT_TRUE(log.add(10.0 * row, sample(day, row), note)) << note;
            }
            // The daily run of logrotate, while the controller writes on.
            struct stat before {};
            ::stat(path.c_str(), &before);
            rotate(program, dir.path(), false);
            struct stat after {};
            if (::stat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino) ++rotations;
        }
        // Half a day more, a rotation at noon, and three rows in the new
        // file before a stop.
        for (int row = 0; row < kNoon + 3; ++row) {
            if (row == kNoon) {
                rotate(program, dir.path(), true);
                ++rotations;
            }
            ASSERT_TRUE(log.add(10.0 * row, sample(kDays, row), note)) << note;
        }
    }
    EXPECT_GE(rotations, 2);

    long long bytes = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().rfind("plant.log", 0) == 0) bytes += e.file_size();
    }
    std::printf("a year of plant.log: %d rotations, %lld bytes on disk\n", rotations, bytes);
    RecordProperty("bytes", std::to_string(bytes));
    EXPECT_LE(bytes, kMostBytes);

    int files = 0;
    const std::vector<std::string> rows = all_rows(dir.path(), files);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kDays) * kRowsPerDay + kNoon + 3)
        << "in " << files << " files";
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const int day = static_cast<int>(k / kRowsPerDay), row = static_cast<int>(k % kRowsPerDay);
        ASSERT_EQ(rows[k], row_text(sample(day, row), 10.0 * row)) << "row " << k << " of the year";
    }

    // Started again: the last 600 s of rows, all but three from the renamed
    // file.
    std::vector<std::string> notes;
    control::PlantLog again(path.string(), 600.0);
    again.open(notes);
    ASSERT_EQ(again.rows().size(), 61u);
    EXPECT_EQ(again.rows().front().time, 10.0 * (kNoon + 2) - 600.0);
    EXPECT_EQ(again.rows().back().time, 10.0 * (kNoon + 2));
    EXPECT_EQ(again.rows().back().ambient, -18.0 + 0.1 * kDays);
}
