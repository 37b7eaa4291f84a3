/*
 * Pins down, character for character, how numbers are laid out in fixed-width text fields, and how
 * time.dat grows by one line per iteration. The field tests run tables of values through one
 * formatter each, and the line and group tests then check how such fields are joined. The log
 * tests work on a real time.dat, found by its bare name, so each runs with a scratch directory as
 * the process's working directory. The last test covers the clock helpers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/format.hpp"
#include "vantra/console.hpp"
#include "vantra/result_files.hpp"
#include "vantra/vantra.hpp"

namespace {

using namespace report;

// The text includes the padding blanks on both sides, so a wrong field width fails just like a
// wrong digit.
struct Case {
    double value;
    const char* text;
};

// Six digits follow a leading "0.", so the printed exponent is one above the usual scientific one.
// That is why 1.5e-100 still fits two exponent digits (0.15E-99), while 1e99 becomes 0.1 times 10
// to the 100 and loses its E. The width stays 15, and negative zero shows no sign.
TEST(Format, ExponentField) {
    const Case cases[] = {
        {0.0, "   0.000000E+00"},
        {-0.0, "   0.000000E+00"},
        {32.0, "   0.320000E+02"},
        {0.002, "   0.200000E-02"},
        {-148.0, "  -0.148000E+03"},
        {0.0055355432, "   0.553554E-02"},
        {9.9999996, "   0.100000E+02"},  // rounding carries into a new digit
        {-9.9999996, "  -0.100000E+02"},
        {0.1234565, "   0.123456E+00"},  // binary value lies just below the half
        {0.2345675, "   0.234568E+00"},  // binary value lies just above the half
        {123456.5, "   0.123456E+06"},   // exact halves round to even
        {123457.5, "   0.123458E+06"},
        {1.5e-100, "   0.150000E-99"},
        {1.5e-101, "   0.150000-100"},  // three-digit exponents drop the E
        {2.5e100, "   0.250000+101"},
        {1e99, "   0.100000+100"},
        {9.99e98, "   0.999000E+99"},
    };
    for (const Case& c : cases) EXPECT_EQ(exponent_field(c.value), c.text) << c.value;
}

// Six significant digits, and the form is chosen after rounding: 999999.6 rounds to 1000000, needs
// a seventh digit and takes the exponent form, while 0.09999996 rounds up to 0.100000 and stays
// plain. Plain values end in four blanks where the exponent would stand, which keeps columns
// aligned.
TEST(Format, GeneralField) {
    const Case cases[] = {
        {0.0, "    0.00000    "},
        {1234.5678, "    1234.57    "},
        {0.05, "   0.500000E-01"},
        {123456.4, "    123456.    "},
        {999999.6, "   0.100000E+07"},
        {99999.96, "    100000.    "},
        {0.5, "   0.500000    "},
        {0.09999996, "   0.100000    "},
        {-0.5, "  -0.500000    "},
        {-1234.5678, "   -1234.57    "},
        {56022022597.726257, "   0.560220E+11"},
        {4.30887e-14, "   0.430887E-13"},
    };
    for (const Case& c : cases) EXPECT_EQ(general_field(c.value), c.text) << c.value;
}

// Plain form carries fifteen significant digits, exponent form sixteen with one before the point;
// both fill 24 characters.
TEST(Format, FreeDoubleField) {
    const Case cases[] = {
        {0.0, "  0.000000000000000E+000"},
        {12.34, "   12.3400000000000     "},
        {0.05, "  5.000000000000000E-002"},
        {3.45000000000073, "   3.45000000000073     "},
        {1151792347.69024, "   1151792347.69024     "},
        {-0.19, " -0.190000000000000     "},
        {1e14, "   100000000000000.     "},
        {1e15, "  1.000000000000000E+015"},
        {-2.5e-300, " -2.500000000000000E-300"},
        // Fifteen digits carry into a sixteenth place before the point, so the
        // exponent form applies, and it shows sixteen digits.
        {999999999999999.9, "  9.999999999999999E+014"},
    };
    for (const Case& c : cases) EXPECT_EQ(free_double_field(c.value), c.text) << c.value;
}

// The same scheme in single precision: seven digits plain, eight with an exponent, so 12345678 no
// longer fits the plain form.
TEST(Format, FreeSingleField) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.0f, "  0.0000000E+00"},
        {1.0f, "   1.000000    "},
        {20.0f, "   20.00000    "},
        {9999.0f, "   9999.000    "},
        {12345678.0f, "  1.2345678E+07"},
        {0.01f, "  9.9999998E-03"},  // the single-precision value, eight digits
        {-3.0f, "  -3.000000    "},
    };
    for (const auto& c : cases) EXPECT_EQ(free_single_field(c.value), c.text) << c.value;
}

TEST(Format, IntegerFieldAndProgressLines) {
    EXPECT_EQ(integer_field(0), "   0");
    EXPECT_EQ(integer_field(9999), "9999");
    // A number too wide for the four columns becomes asterisks instead of shifting the rest of the
    // line.
    EXPECT_EQ(integer_field(10000), "****");
    EXPECT_EQ(integer_field(-12), " -12");
    EXPECT_EQ(progress_line(0, 56022022597.726257), "   0         0.560220E+11");
    EXPECT_EQ(progress_line(21, 0.0, 0.0, 0.0), "  21" + std::string(6, ' ') + "    0.00000    " +
                                                    "    0.00000    " + "    0.00000    ");
}

// Twelve values make a full line of ten and a short one of two; the short line gets its line end
// too.
TEST(Format, ExponentGroupsTenToALine) {
    double values[12];
    for (int i = 0; i < 12; ++i) values[i] = 1.0;
    std::string out;
    append_exponent_group(out, values, 12);
    const std::string field = "   0.100000E+01";
    std::string line1;
    for (int i = 0; i < 10; ++i) line1 += field;
    EXPECT_EQ(out, line1 + "\r\n" + field + field + "\r\n");
}

}  // namespace

namespace {

// Runs `body` with a fresh scratch directory as the working directory.
template <class F>
void in_scratch_dir(F body) {
    namespace fs = std::filesystem;
    const fs::path here = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "vantra-log-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    const fs::path dir = ::mkdtemp(tmpl.data());
    fs::current_path(dir);
    body();
    // Step out first, so that the process is not left in a directory that no longer exists.
    fs::current_path(here);
    fs::remove_all(dir);
}

std::string read_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProgressLog, KeepsEarlierLinesAndRestartsAtIterationOne) {
    in_scratch_dir([] {
        // The unnamed stream closes at the end of the statement, so the text is on disk before the
        // log is updated.
        std::ofstream("time.dat", std::ios::binary) << "junk that is replaced\n1 2 3\n";
        report::KeptStreams streams;
        report::update_progress_log(1, 0.0, 2.5, streams);
        const std::string first = read_file("time.dat");
        EXPECT_EQ(first, "   1.000000      0.000000000000000E+000   2.50000000000000     \r\n");
        // Iteration 2 keeps the one line before it and appends its own.
        report::update_progress_log(2, 0.19, 1151792347.69024, streams);
        EXPECT_EQ(read_file("time.dat"),
                  first + "   2.000000      0.190000000000000        1151792347.69024     \r\n");
    });
}

TEST(ProgressLog, ShortOrMalformedLogIsFatal) {
    in_scratch_dir([] {
        // Iteration 3 needs two earlier lines, and only one is there.
        std::ofstream("time.dat", std::ios::binary) << "1 0.5 7\r\n";
        report::KeptStreams streams;
        EXPECT_THROW(
            {
                try {
                    report::update_progress_log(3, 1.0, 1.0, streams);
                } catch (const report::FatalError& e) {
                    EXPECT_STREQ(e.what(), "time.dat: end of file after 1 of 2 lines");
                    // Thrown on so that the surrounding EXPECT_THROW sees it; the inner catch is
                    // there to check the message.
                    throw;
                }
            },
            report::FatalError);
        std::ofstream("time.dat", std::ios::binary) << "1 0.5 7\r\n2 x 7\r\n";
        try {
            report::update_progress_log(3, 1.0, 1.0, streams);
            ADD_FAILURE() << "malformed log accepted";
        } catch (const report::FatalError& e) {
            EXPECT_STREQ(e.what(), "time.dat: line 2: 'x' is not a number");
        }
        EXPECT_EQ(read_file("time.dat"), "1 0.5 7\r\n2 x 7\r\n");  // left as it was
    });
}

TEST(Clock, ElapsedTimeAcrossMidnight) {
    EXPECT_EQ(opt::elapsed_seconds(100.0, 103.5), 3.5);
    // One second before midnight to one second after: 1 - 86399 is negative, and a day of 86400
    // seconds brings it to 2.
    EXPECT_EQ(opt::elapsed_seconds(86399.0, 1.0), 2.0);
    // Starts out of range, so a call that leaves it untouched fails the next check.
    double t = -1;
    opt::CLOCKSEC(t);
    EXPECT_GE(t, 0.0);
    EXPECT_LT(t, 86400.0);
    EXPECT_NEAR(t * 100.0, std::round(t * 100.0), 1e-6);  // hundredths
}

}  // namespace
