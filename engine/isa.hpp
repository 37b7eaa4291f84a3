// The instruction sets the hot kernels are built for, and the one in use:
// the widest this processor has, unless VANTRA_ISA names another, so that
// every build of a kernel can be tested and timed on one machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine {

enum class Isa { baseline, avx2, avx512 };

// "baseline", "avx2", "avx512": the names VANTRA_ISA takes.
const char* isa_name(Isa isa);
std::optional<Isa> parse_isa(std::string_view name);

// Whether this processor (and this build) can run the kernels of `isa`.
bool isa_supported(Isa isa);

// What VANTRA_ISA (when set) or the processor gives: the error message,
// empty when none. The sets this processor has are named in it.
struct IsaChoice {
    Isa isa = Isa::baseline;
    std::string error;
};
IsaChoice choose_isa(const char* requested);

// For a program's start: true, after "<program>: <error>" on standard
// error, when VANTRA_ISA asks for what this processor cannot run.
bool refuse_unrunnable_isa(const char* program);

// The set in use, chosen once. Throws std::runtime_error with choose_isa's
// message for a VANTRA_ISA this processor cannot run or that names no set.
Isa active_isa();

}  // namespace engine
