/*
 * Feeds text to FreeFormatReader through in-memory streams and checks which records come back, how
 * reading stops and what is reported about a bad token. A shared helper drives one reader until
 * its first result other than kOk and gathers complete rows, final result and error details; the
 * tests compare these with tables of expected values. The last test covers the escaping of
 * unprintable bytes on its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files/reader.hpp"

namespace {

using input::FreeFormatReader;
using Result = FreeFormatReader::Result;

// Reads records of `width` values until the reader stops; returns the rows
// and the final result.
struct Read {
    std::vector<std::vector<double>> rows;
    Result last;
    std::string bad;
    long bad_line = 0;
};

Read read_all(const std::string& text, int width) {
    std::FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    // fmemopen may reject a size of zero, so empty text is read from an empty temporary file.
    if (text.empty()) f = std::tmpfile();
    FreeFormatReader reader(f);
    Read out;
    while (true) {
        std::vector<double> row(width);
        int got = 0;
        out.last = reader.read_record(row, got);
        // The row of a record that did not complete is dropped here, so "1 2 3 4\n5 6\n" yields
        // one row.
        if (out.last != Result::kOk) break;
        out.rows.push_back(row);
    }
    out.bad = reader.bad_token();
    out.bad_line = reader.bad_line();
    std::fclose(f);
    return out;
}

using Rows = std::vector<std::vector<double>>;

TEST(Reader, RowsAcrossLinesSeparatorsAndSkippedValues) {
    const struct {
        const char* name;
        std::string text;
        Rows rows;
    } cases[] = {
        {"plain", "1 2 3 4\n5 6 7 8\n", {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"commas and tabs", "1,2,\t3 ,4\n5\t6,,7 8", {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"split row", "1 2\n3 4\n5 6 7 8\n", {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"fifth value skipped", "1 2 3 4 99\n5 6 7 8 x\n", {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"blank lines", "\n\n1 2 3 4\n   \n\n5 6 7 8\n\n", {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"incomplete last row", "1 2 3 4\n5 6\n", {{1, 2, 3, 4}}},
        {"CR LF", "1 2 3 4\r\n5 6 7 8\r\n", {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"exponents", "1e2 1.5D1 -2d-1 +.5E+1\n", {{100, 15, -0.2, 5}}},
        {"no final line end", "1 2 3 4", {{1, 2, 3, 4}}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        const Read r = read_all(c.text, 4);
        EXPECT_EQ(r.rows, c.rows) << c.name;
        EXPECT_EQ(r.last, Result::kEndOfFile) << c.name;
    }
}

TEST(Reader, EighteenValuesInAnyLayout) {
    std::string one_line, per_line, ten_eight;
    for (int i = 1; i <= 18; ++i) {
        one_line += std::to_string(i) + " ";
        per_line += std::to_string(i) + "\n";
        ten_eight += std::to_string(i) + (i == 10 ? "\n" : " ");
    }
    for (const std::string& text :
         {one_line + "\n", per_line, ten_eight + "\n", one_line + "19 junk\n"}) {
        const Read r = read_all(text, 18);
        ASSERT_EQ(r.rows.size(), 1u) << text;
        // Index 17 is the eighteenth value. The "19 junk" after it must neither start a second
        // record nor count as an error.
        EXPECT_EQ(r.rows[0][17], 18.0);
    }
}

TEST(Reader, NotANumberNamesLineAndText) {
    // The case with a NUL byte gives its length, 17, because a plain C string would end at the
    // NUL.
    const struct {
        std::string text;
        std::string bad;
        long line;
    } cases[] = {
        {"1 2 3 4\n\n5 abc 7 8\n", "abc", 3},
        {"1 2 3 4\n5 6\n7 1.2.3\n", "1.2.3", 3},
        {"1 2 3 e5\n", "e5", 1},
        {"1 2 3 4e\n", "4e", 1},
        {"1 2 3 0x10\n", "0x10", 1},
        {"1 2 3 inf\n", "inf", 1},
        {std::string("1 2 3 4\n1 2\0 3 4\n", 17), std::string("2\0", 2), 2},
        {"1 2 3 3*4\n", "3*4", 1},
    };
    for (const auto& c : cases) {
        const Read r = read_all(c.text, 4);
        EXPECT_EQ(r.last, Result::kBadValue) << c.text;
        EXPECT_EQ(r.bad, c.bad) << c.text;
        EXPECT_EQ(r.bad_line, c.line) << c.text;
    }
}

TEST(Reader, OverlongTokenIsBoundedAndRejected) {
    const std::string text = "1 2 3 " + std::string(100000, '7') + "\n";
    const Read r = read_all(text, 4);
    EXPECT_EQ(r.last, Result::kBadValue);
    EXPECT_LT(r.bad.size(), 200u);
}

TEST(Reader, PrintableEscapesControlBytes) {
    // The length 5 keeps the NUL in the string. The quote is escaped too, although it is
    // printable.
    EXPECT_EQ(input::printable(std::string("a\0b\x7f'", 5)), "a\\x00b\\x7f\\x27");
}

}  // namespace
