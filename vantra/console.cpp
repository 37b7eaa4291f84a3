/*
 * Builds the console lines and writes them to stdout. The progress_line overloads return text
 * without a newline and console_line adds it, while the table and timing functions flush after
 * writing, so a piped or redirected run shows its progress as it happens.
 */
#include "vantra/console.hpp"

#include <cstdio>

#include "files/format.hpp"

namespace report {

void console_text(const std::string& text) {
    std::fputs(" ", stdout);
    std::fputs(text.c_str(), stdout);
    std::fputs("\n", stdout);
}

void console_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputs("\n", stdout);
}

void progress_table_start(double cost) {
    // Prints a line of two blanks, one from console_text itself and one from the argument.
    console_text(" ");
    console_text("Iteration    Costs");
    console_line(progress_line(0, cost));
    std::fflush(stdout);
}

void progress_report(int iteration, double cost, double gradient, double step) {
    if (iteration % 20 == 1) console_text("Iteration    Costs          Average dH/du  Alpha");
    console_line(progress_line(iteration, cost, gradient, step));
    std::fflush(stdout);
}

void computation_time(double seconds) {
    console_line(" Computation time in seconds:" + free_double_field(seconds));
    std::fflush(stdout);
}

std::string progress_line(int iteration, double cost) {
    return integer_field(iteration) + "      " + general_field(cost);
}

std::string progress_line(int iteration, double cost, double gradient, double step) {
    // Extends the two-value line, so iteration 0 and the later iterations share their first
    // columns.
    return progress_line(iteration, cost) + general_field(gradient) + general_field(step);
}

}  // namespace report
