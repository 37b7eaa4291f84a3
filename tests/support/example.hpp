// The bundled example's inputs, loaded as the program loads them.
#pragma once

#include "vantra/vantra.hpp"

namespace testing_support {
// Problem of examples/passing-clouds, read through the program's own start-up.
const opt::Problem& example_problem();
}  // namespace testing_support
