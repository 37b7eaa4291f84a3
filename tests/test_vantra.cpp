// End-to-end tests of the vantra program, run in scratch directories.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/isa.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::spit;

// A final newline adds no empty entry, while blank lines in between do count: "a\n\nb\n" gives
// three entries. The size is therefore the number of lines. A CR before the newline stays in the
// entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

struct Outcome {
    std::string out, err;
    // Remains -1 when the shell did not exit normally, a value that no exit code can take.
    int status = -1;
};

// Runs vantra in `dir` with `args` and collects what it printed.
Outcome run(const ScratchDir& dir, const std::string& args = "", const std::string& env = "") {
    // `env` stands directly before the program, so an assignment such as VANTRA_ISA=avx2 holds for
    // this one command. `args` is not quoted, and the shell splits it into words. The directory is
    // put in single quotes and so must not contain one.
    const std::string cmd = "cd '" + dir.path().string() + "' && " + env + " '" VANTRA_EXE "' " +
                            args + " > .stdout 2> .stderr < /dev/null";
    const int raw = std::system(cmd.c_str());
    Outcome o;
    // system returns a wait status, which has to be unpacked to get the exit code.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = slurp(dir / ".stdout");
    o.err = slurp(dir / ".stderr");
    // Removed so that the directory holds only the program's own files when a test looks at it or
    // runs again.
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return o;
}

// Masks the elapsed-time figures, which differ from run to run.
std::string mask_console(std::string text) {
    const std::string key = "Computation time in seconds:";
    const auto at = text.find(key);
    // Exactly 24 characters are masked, the same number as are put in. Text after that field keeps
    // its column and is still compared.
    if (at != std::string::npos) text.replace(at + key.size(), 24, std::string(24, '#'));
    return text;
}

std::string mask_time_dat(const std::string& text) {
    std::string out;
    for (const std::string& line : lines_of(text)) {
        std::string l = line;
        // Masks columns 15 to 38, counted from 0, which needs a line of at least 39 characters.
        // Shorter lines are compared as they are.
        if (l.size() >= 39) l.replace(15, 24, std::string(24, '#'));
        // Each line gets a newline, so a missing one at the end of the file goes unnoticed by the
        // comparison.
        out += l + "\n";
    }
    return out;
}

TEST(Vantra, BundledExampleMatchesGoldenOutput) {
    ScratchDir dir;
    // The program reads its inputs from the working directory and writes its results there, so it
    // runs on copies and the example stays as it is.
    fs::copy(VANTRA_EXAMPLE_DIR "/pv.txt", dir / "pv.txt");
    fs::copy(VANTRA_EXAMPLE_DIR "/extinp.txt", dir / "extinp.txt");
    const std::string golden = VANTRA_GOLDEN_DIR "/passing-clouds/";
    const Outcome o = run(dir);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(mask_console(o.out), mask_console(slurp(golden + "console.txt")));
    // This file and vantra.dat are compared byte for byte; the console and time.dat carry elapsed
    // times and are masked first.
    EXPECT_EQ(slurp(dir / "sizes.dat"), slurp(golden + "sizes.dat"));
    EXPECT_EQ(slurp(dir / "vantra.dat"), slurp(golden + "vantra.dat"));
    EXPECT_EQ(mask_time_dat(slurp(dir / "time.dat")), mask_time_dat(slurp(golden + "time.dat")));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << "temporary file left: " << entry.path();
    }
}

// Every instruction set this processor runs prints the same run, classic
// and exact, as the one chosen for it; one it cannot run, or no set at all,
// is refused before anything is read.
TEST(Vantra, EveryInstructionSetPrintsTheSameRun) {
    ScratchDir dir;
    fs::copy(VANTRA_EXAMPLE_DIR "/pv.txt", dir / "pv.txt");
    fs::copy(VANTRA_EXAMPLE_DIR "/extinp.txt", dir / "extinp.txt");
    for (const std::string mode : {"", "--exact"}) {
        // Run without VANTRA_ISA, this is the reference for all the sets tried below.
        const Outcome chosen = run(dir, mode);
        ASSERT_EQ(chosen.status, 0) << mode << chosen.err;
        // Kept in memory because each following run in the same directory writes vantra.dat again.
        const std::string dat = slurp(dir / "vantra.dat");
        for (const engine::Isa isa :
             {engine::Isa::baseline, engine::Isa::avx2, engine::Isa::avx512}) {
            if (!engine::isa_supported(isa)) continue;
            const Outcome o = run(dir, mode, std::string("VANTRA_ISA=") + engine::isa_name(isa));
            EXPECT_EQ(o.status, 0) << engine::isa_name(isa) << mode << o.err;
            EXPECT_EQ(mask_console(o.out), mask_console(chosen.out))
                << engine::isa_name(isa) << mode;
            EXPECT_EQ(slurp(dir / "vantra.dat"), dat) << engine::isa_name(isa) << mode;
        }
    }
    ScratchDir empty;
    // The first name is no instruction set at all. The second is a real one and is tried only
    // where the processor lacks it.
    for (const char* isa : {"sse9", "avx512"}) {
        if (std::string(isa) == "avx512" && engine::isa_supported(engine::Isa::avx512)) continue;
        const Outcome o = run(empty, "", std::string("VANTRA_ISA=") + isa);
        EXPECT_EQ(o.status, 2) << isa;
        EXPECT_EQ(o.out, "");
        // rfind with position 0 can match only at the start, so this checks a prefix; the rest of
        // the message is left open.
        EXPECT_EQ(o.err.rfind(std::string("vantra: VANTRA_ISA=") + isa + ": ", 0), 0u) << o.err;
        // A normal run creates missing input files empty, so the absence of pv.txt shows that the
        // refusal came before any input was opened.
        EXPECT_FALSE(fs::exists(empty / "pv.txt"));
    }
}

// A loop whose fluid never exchanges heat with the metal and is fed at its
// start temperature: the flow changes nothing, so the first step is
// rejected and the run ends after one iteration.
const char kInertLoop[] =
    "0.62 0.031 0.0254 1.83 0.147 3.62 0 0 0 0 0\n1820 3.478 903 0.672 10 172 1\n";

// Rows of time and three constant values. With the defaults, 725 rows run from 39600 to 39600 +
// 724 * 15 = 50460, a span of 10860 s. to_string prints the time with six decimals.
std::string inert_rows(int rows, double spacing = 15.0, double start = 39600.0) {
    std::string out;
    for (int r = 0; r < rows; ++r) {
        out += std::to_string(start + r * spacing) + " 880.5 27 148\n";
    }
    return out;
}

TEST(Vantra, RejectedFirstIterationEndsTheRun) {
    ScratchDir dir;
    spit(dir / "pv.txt", kInertLoop);
    spit(dir / "extinp.txt", inert_rows(725));
    // Four lines of foreign content, which must all be gone after the run: time.dat has to end up
    // with a single line.
    spit(dir / "time.dat",
         std::string(5, 'x') + "\n1 2 3\n4 5 6\n7 8 9\n");  // left by someone else
    const Outcome o = run(dir);
    EXPECT_EQ(o.status, 0);
    const auto lines = lines_of(o.out);
    // The exact count proves that the run stopped after one iteration, since a second one would
    // add a row.
    ASSERT_EQ(lines.size(), 6u) << o.out;
    EXPECT_EQ(lines[0], "  ");
    EXPECT_EQ(lines[1], " Iteration    Costs");
    EXPECT_EQ(lines[3], " Iteration    Costs          Average dH/du  Alpha");
    // The first four columns hold the iteration number and the next 21 the cost. A rejected step
    // leaves the cost as it was, so the text must repeat exactly.
    EXPECT_EQ(lines[4].substr(0, 25), "   1" + lines[2].substr(4, 21));  // the initial cost again
    EXPECT_EQ(lines[4].substr(25), "    0.00000       0.200000E+10");    // zero direction: 2e9
    EXPECT_EQ(lines_of(slurp(dir / "time.dat")).size(), 1u);
    EXPECT_EQ(lines_of(slurp(dir / "vantra.dat")).size(), 724u);

    // Run again: time.dat is rewritten from its first line.
    const Outcome again = run(dir);
    EXPECT_EQ(mask_console(again.out), mask_console(o.out));
    EXPECT_EQ(lines_of(slurp(dir / "time.dat")).size(), 1u);
}

TEST(Vantra, InputErrorsAndWarnings) {
    std::string pv17, pv19;
    {
        // kInertLoop holds 18 values, 11 on its first line and 7 on its second. pv17 takes the
        // first 17, one per line; pv19 adds the last one with a surplus value behind it on the
        // same line.
        std::stringstream s(kInertLoop);
        std::vector<std::string> v;
        for (std::string t; s >> t;) v.push_back(t);
        for (int i = 0; i < 17; ++i) pv17 += v[i] + "\n";
        pv19 = pv17 + v[17] + " 99\n";
    }
    const std::string ok_rows = inert_rows(725);
    std::string split_rows, five_per_line;
    for (const std::string& line : lines_of(ok_rows)) {
        std::stringstream s(line);
        std::string a, b, c, d;
        s >> a >> b >> c >> d;
        // Spreads each row over three lines: two values, a blank line, then two values joined by a
        // comma.
        split_rows += a + " " + b + "\n\n" + c + "," + d + "\n";
        five_per_line += line + " 12345\n";
    }
    const std::string blank = " \n";
    // The limit lies between two cases of the table: 1030 rows pass silently and 1031 give this
    // warning, yet the run still completes.
    const std::string too_long =
        blank + "  Warning: Length external data exceeds internal array length\n";
    // Three rows 5400 s apart span 10800 s and give no warning; at 5399.5 s they span 10799 s,
    // which is 1 s too short.
    const std::string final_time = blank + "  Warning: Final time exceeds external input data\n";

    const struct {
        const char* name;
        const char* pv;      // nullptr: file missing
        std::string extinp;  // "<none>": file missing, "<dir>": a directory
        int status;
        std::string out_prefix;  // whole stdout when the run stops
        std::string err;
    } cases[] = {
        {"pv.txt missing", nullptr, ok_rows, 2, "",
         "vantra: pv.txt: end of file after 0 of 18 values\n"},
        {"pv.txt not a number", "0.62 x\n", ok_rows, 1, "   Error reading parameter file\n",
         "vantra: pv.txt: line 1: 'x' is not a number\n"},
        {"pv.txt 17 values", pv17.c_str(), ok_rows, 2, "",
         "vantra: pv.txt: end of file after 17 of 18 values\n"},
        {"pv.txt 19 values", pv19.c_str(), ok_rows, 0, "  \n", ""},
        {"extinp.txt missing", kInertLoop, "<none>", 1,
         "   More than 2 external data points required\n", ""},
        {"extinp.txt a directory", kInertLoop, "<dir>", 1, "   Error reading external input file\n",
         ""},
        {"extinp.txt not a number", kInertLoop, inert_rows(6) + "39690 abc 27 148\n", 2, "",
         "vantra: extinp.txt: line 7: 'abc' is not a number\n"},
        {"rows split over lines", kInertLoop, split_rows, 0, "  \n", ""},
        {"five values per line", kInertLoop, five_per_line, 0, "  \n", ""},
        {"2 rows", kInertLoop, inert_rows(2, 10800), 1,
         "   More than 2 external data points required\n", ""},
        {"3 rows", kInertLoop, inert_rows(3, 5400), 0, "  \n", ""},
        {"3 rows, last incomplete", kInertLoop, inert_rows(3, 5400) + "1 2\n", 0, "  \n", ""},
        {"1030 rows", kInertLoop, inert_rows(1030), 0, "  \n", ""},
        {"1031 rows", kInertLoop, inert_rows(1031), 0, too_long + "  \n", ""},
        {"final time 1 s past the table", kInertLoop, inert_rows(3, 5399.5), 0, final_time + "  \n",
         ""},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        if (c.pv != nullptr) spit(dir / "pv.txt", c.pv);
        // A directory exists but cannot be read as a file. The program reports that as a read
        // error, whereas a missing file counts as too few data points.
        if (c.extinp == "<dir>") {
            fs::create_directory(dir / "extinp.txt");
        } else if (c.extinp != "<none>") {
            spit(dir / "extinp.txt", c.extinp);
        }
        const Outcome o = run(dir);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
        // A completed run goes on to print its iterations and times, so only the start of the
        // output is fixed. A stopped run must match in full.
        if (c.status == 0) {
            EXPECT_EQ(o.out.substr(0, c.out_prefix.size()), c.out_prefix) << c.name;
            EXPECT_EQ(lines_of(slurp(dir / "vantra.dat")).size(), 724u) << c.name;
        } else {
            EXPECT_EQ(o.out, c.out_prefix) << c.name;
            EXPECT_FALSE(fs::exists(dir / "vantra.dat")) << c.name;
            EXPECT_FALSE(fs::exists(dir / "sizes.dat")) << c.name;
        }
        // Missing input files are created empty.
        EXPECT_TRUE(fs::exists(dir / "pv.txt")) << c.name;
    }
}

// The system's /dev is no place for a new file, not even an empty input.
TEST(Vantra, MissingInputsAreNotCreatedInDev) {
    ScratchDir dir;
    // Remembered so that a file which was already there is neither blamed on the program nor
    // deleted.
    const bool was_there = fs::exists("/dev/pv.txt");
    const Outcome o = run(dir, "-C /dev");
    const bool created = !was_there && fs::exists("/dev/pv.txt");
    // Cleaned up before the checks, so /dev is left without the file even when the test fails.
    if (created) fs::remove("/dev/pv.txt");
    EXPECT_FALSE(created);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("Error reading parameter file"), std::string::npos) << o.out;
}

TEST(Vantra, EquivalentLayoutsGiveTheSameRun) {
    // Rows split over lines or carrying a fifth value read as the plain table.
    std::string split, plain = inert_rows(725);
    // Cuts each row before its last value and adds a fifth: "39600.000000 880.5 27 148" becomes
    // "39600.000000 880.5 27" and "148 7".
    for (const std::string& line : lines_of(plain))
        split += line.substr(0, line.rfind(' ')) + "\n" + line.substr(line.rfind(' ') + 1) + " 7\n";
    ScratchDir a, b;
    spit(a / "pv.txt", kInertLoop);
    // Here the surplus values follow on a line of their own, after all 18 have been read.
    spit(b / "pv.txt", std::string(kInertLoop) + "1 2 3\n");
    spit(a / "extinp.txt", plain);
    spit(b / "extinp.txt", split);
    EXPECT_EQ(mask_console(run(a).out), mask_console(run(b).out));
    EXPECT_EQ(slurp(a / "vantra.dat"), slurp(b / "vantra.dat"));
}

TEST(Vantra, CommandLine) {
    ScratchDir dir;
    const Outcome help = run(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: vantra"), std::string::npos);
    const Outcome version = run(dir, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("vantra ", 0), 0u);
    const Outcome bad = run(dir, "--frobnicate");
    // A usage error has its own status, and the usage text goes to stderr, whereas --help prints
    // it to stdout.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("Usage: vantra"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "pv.txt"));  // nothing read, nothing created
}

}  // namespace
