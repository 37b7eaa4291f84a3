// vantra on huge, binary and misplaced files: every case ends with its
// message and exit status, in bounded memory, without leaving a temporary
// file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/result_files.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// A loop that the flow cannot improve: the run ends after one iteration.
const char kInertLoop[] =
    "0.62 0.031 0.0254 1.83 0.147 3.62 0 0 0 0 0\n1820 3.478 903 0.672 10 172 1\n";

std::string inert_rows(int rows) {
    std::string out;
    for (int r = 0; r < rows; ++r) out += std::to_string(39600 + 15 * r) + " 880.5 27 148\n";
    return out;
}

// Lines first, first + 1, ... (from 1) of a text, at most `count`.
std::string lines_of(const std::string& text, int first, int count) {
    std::istringstream in(text);
    std::string out, line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (n >= first && n < first + count) out += line + "\n";
    }
    return out;
}

std::string example_extinp() {
    return slurp(VANTRA_EXAMPLE_DIR "/extinp.txt");
}

// The console of the bundled example up to the progress line of iteration 1.
std::string console_to_iteration_1() {
    return lines_of(slurp(VANTRA_GOLDEN_DIR "/passing-clouds/console.txt"), 1, 5);
}

const std::string kNuls32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "\\x00";
    return s + "...";
}();

void write_repeated(const fs::path& path, const std::string& piece, std::size_t total) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < total; done += piece.size()) out << piece;
}

void directory_instead(const fs::path& file) {
    fs::remove(file);
    fs::create_directory(file);
}

// Readable and searchable for everyone, also for the unprivileged user.
void read_only(const fs::path& dir) {
    using fs::perms;
    fs::permissions(dir, perms::owner_read | perms::owner_exec | perms::group_read |
                             perms::group_exec | perms::others_read | perms::others_exec);
}

struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // applied to a copy of the example
    int status;
    std::string out;  // the whole standard output, or its beginning when the run goes on
    std::string err;
    std::vector<std::string> results;  // result files that must be there, complete
    bool unprivileged = false;
};

TEST(HostileInput, EndsWithItsMessageAndStatus) {
    const std::string all_results[] = {"sizes.dat", "vantra.dat", "time.dat"};
    const Case cases[] = {
        {"pv.txt is a directory",
         [](const fs::path& d) { directory_instead(d / "pv.txt"); },
         1,
         "   Error reading parameter file\n",
         "",
         {}},
        {"pv.txt holds a NUL byte",
         [](const fs::path& d) {
             spit(d / "pv.txt", std::string("0.62 0.031 0.0254\0 1.83\n1 2 3 4 5 6 7 8\n", 40));
         },
         1,
         "   Error reading parameter file\n",
         "vantra: pv.txt: line 1: '0.0254\\x00' is not a number\n",
         {}},
        {"pv.txt a FIFO no one writes",
         [](const fs::path& d) {
             fs::remove(d / "pv.txt");
             ASSERT_EQ(::mkfifo((d / "pv.txt").c_str(), 0600), 0);
         },
         1,
         "   Error reading parameter file\n",
         "vantra: pv.txt: not a regular file\n",
         {}},
        {"extinp.txt holds a NUL byte",
         [](const fs::path& d) {
             const std::string rows = example_extinp();
             spit(d / "extinp.txt", lines_of(rows, 1, 6) +
                                        std::string("39690.0\0884.0 27 152\n", 21) +
                                        lines_of(rows, 8, 800));
         },
         2,
         "",
         "vantra: extinp.txt: line 7: '39690.0\\x00884.0' is not a number\n",
         {}},
        {"extinp.txt padded with NUL bytes",
         [](const fs::path& d) {
             std::ofstream(d / "extinp.txt", std::ios::app | std::ios::binary)
                 << std::string(8192, '\0');
         },
         2,
         "",
         "vantra: extinp.txt: line 726: '" + kNuls32 + "' is not a number\n",
         {}},
        {"extinp.txt a link to /dev/zero",
         [](const fs::path& d) {
             fs::remove(d / "extinp.txt");
             fs::create_symlink("/dev/zero", d / "extinp.txt");
         },
         2,
         "",
         "vantra: extinp.txt: line 1: '" + kNuls32 + "' is not a number\n",
         {}},
        {"extinp.txt one 100 MB line of numbers without a line end",
         [](const fs::path& d) {
             write_repeated(d / "extinp.txt", "39600 880.5 27 148 ", 100 << 20);
         },
         1,
         "   More than 2 external data points required\n",
         "",
         {}},
        {"extinp.txt one 100 MB word without a line end",
         [](const fs::path& d) { write_repeated(d / "extinp.txt", "7777777777777777", 100 << 20); },
         2,
         "",
         "vantra: extinp.txt: line 1: '" + std::string(32, '7') + "...' is not a number\n",
         {}},
        {"extinp.txt of 1 GB: 1031 rows, then a tail that is never read",
         [](const fs::path& d) {
             spit(d / "pv.txt", kInertLoop);
             spit(d / "extinp.txt", inert_rows(1031));
             // Sparse: the tail costs no disk, and reads as NUL bytes, which
             // would end the run with an error if the reader went on.
             fs::resize_file(d / "extinp.txt", std::uintmax_t{1} << 30);
         },
         0,
         " \n  Warning: Length external data exceeds internal array length\n  \n",
         "",
         {std::begin(all_results), std::end(all_results)}},
        {"extinp.txt with infinite and repeated times",
         [](const fs::path& d) {
             spit(d / "extinp.txt", "1e999 880 27 148\n0 880 27 148\n0 880 27 148\n");
         },
         1,
         " \n  Warning: Final time exceeds external input data\n  \n Iteration    Costs\n"
         "   0                  NaN\n Stopped: the cost of the initial schedule is not a finite "
         "number after 0 iterations\n Computation time in seconds:",
         "",
         {"sizes.dat"}},
        {"sizes.dat is a directory",
         [](const fs::path& d) { directory_instead(d / "sizes.dat"); },
         2,
         "",
         "vantra: sizes.dat: cannot replace: Is a directory\n",
         {}},
        {"vantra.dat is a directory",
         [](const fs::path& d) { directory_instead(d / "vantra.dat"); },
         2,
         console_to_iteration_1(),
         "vantra: vantra.dat: cannot replace: Is a directory\n",
         {"sizes.dat"}},
        {"time.dat is a directory",
         [](const fs::path& d) { directory_instead(d / "time.dat"); },
         2,
         console_to_iteration_1(),
         "vantra: time.dat: cannot replace: Is a directory\n",
         {"sizes.dat", "vantra.dat"}},
        {"working directory not writable",
         read_only,
         2,
         "",
         "vantra: sizes.dat: cannot create sizes.dat.tmp: Permission denied\n",
         {},
         true},
        {"working directory not writable, pv.txt missing",
         [](const fs::path& d) {
             fs::remove(d / "pv.txt");
             read_only(d);
         },
         1,
         "   Error reading parameter file\n",
         "",
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        copy_example(dir.path());
        c.change(dir.path());
        Child child(VANTRA_EXE, dir.path(), c.unprivileged);
        // A deadline only to turn a hang into a failure; every case ends far sooner.
        const Finished f = child.finish(std::chrono::minutes(3));
        EXPECT_FALSE(f.timed_out) << "still running at the deadline";
        EXPECT_EQ(f.signal, 0);
        EXPECT_EQ(f.exit_status, c.status);
        EXPECT_EQ(f.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(f.out.substr(0, c.out.size()), c.out);
        } else {
            // A run that got as far as its table ends with its computation time.
            const std::string time_line = "Computation time in seconds:";
            const std::size_t end = f.out.find(time_line);
            EXPECT_EQ(end == std::string::npos ? f.out : f.out.substr(0, end + time_line.size()),
                      c.out);
        }
        // Nothing here is read whole into memory.
        EXPECT_LT(f.max_rss_kb, 64 * 1024);
        for (const std::string& name : all_results) {
            const bool wanted = std::count(c.results.begin(), c.results.end(), name) > 0;
            EXPECT_EQ(fs::is_regular_file(dir / name), wanted) << name;
            if (wanted) {
                EXPECT_EQ(result_file_defect(name, slurp(dir / name)), "") << name;
            }
        }
        for (const std::string& name : entries(dir.path())) {
            EXPECT_NE(fs::path(name).extension(), ".tmp") << "left behind: " << name;
        }
    }
}

// The cases run as user nobody wherever the build lies, also where that
// user cannot go (a clone in root's home, mode 700): here a vantra in such
// a folder.
TEST(HostileInput, RunsAsNobodyFromAFolderClosedToThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a program as user nobody";
    const ScratchDir closed, dir;
    fs::permissions(closed.path(), fs::perms::owner_all);
    fs::copy_file(VANTRA_EXE, closed / "vantra");
    read_only(dir.path());
    Child child((closed / "vantra").string(), dir.path(), true, {"--version"});
    const Finished f = child.finish(std::chrono::minutes(1));
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(f.out.rfind("vantra ", 0), 0u) << f.out;
}

}  // namespace
