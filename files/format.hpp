// Field kinds of the console report and the result files.
#pragma once

#include <string>

namespace report {

std::string integer_field(int value);         // width 4, "****" when it does not fit
std::string exponent_field(double value);     // width 15: 0.dddddd E+xx
std::string general_field(double value);      // width 15, six significant digits
std::string free_double_field(double value);  // width 24, fifteen significant digits
std::string free_single_field(float value);   // width 15, seven significant digits

// A fixed record of exponent fields, ten to a line, each line ending in CR LF.
void append_exponent_group(std::string& out, const double* values, int count);

}  // namespace report
