// The console lines of vantra: free records and the progress table.
#pragma once

#include <string>

namespace report {

// A free record on the console: a leading text item gets one blank before it.
void console_text(const std::string& text);
// A line written as is (fixed records).
void console_line(const std::string& line);

// The progress table on the console, for both modes: its start with the
// iteration-0 line, one iteration's line (with the header before iterations
// 1, 21, 41, ...), and the closing computation time.
void progress_table_start(double cost);
void progress_report(int iteration, double cost, double gradient, double step);
void computation_time(double seconds);

std::string progress_line(int iteration, double cost);
std::string progress_line(int iteration, double cost, double gradient, double step);

}  // namespace report
