// A PLC that holds its registers as integers, low word first: a 32-bit clock,
// flows in units of 1e-5 m3/s, temperatures in tenths of a degree. The plant
// serves it and the controller reads it in the tests of both.
#pragma once

namespace testing_support {

inline constexpr char kScaledLowFirstMap[] =
    "# PLC of loop 7\n"
    "clock      input   0  int32  low-first\n"
    "flow       input   2  int16  low-first 0.00001\n"
    "outlet     input   3  int16  low-first 0.1\n"
    "irradiance input   4  int16  low-first\n"
    "ambient    input   5  int16  low-first 0.1\n"
    "inlet      input   6  int16  low-first 0.1\n"
    "setpoint   holding 10 int16  low-first 0.00001\n"
    "heartbeat  holding 11 uint16 low-first\n";

}  // namespace testing_support
