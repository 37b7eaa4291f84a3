#include "engine/isa.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "engine/printable.hpp"

namespace engine {

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::avx512:
            return "avx512";
        case Isa::avx2:
            return "avx2";
        case Isa::baseline:
            break;
    }
    return "baseline";
}

std::optional<Isa> parse_isa(std::string_view name) {
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512}) {
        if (name == isa_name(isa)) return isa;
    }
    return std::nullopt;
}

bool isa_supported(Isa isa) {
    if (isa == Isa::baseline) return true;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (isa == Isa::avx2) return __builtin_cpu_supports("avx2");
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#else
    return false;
#endif
}

IsaChoice choose_isa(const char* requested) {
    IsaChoice c;
    for (Isa isa : {Isa::avx2, Isa::avx512}) {
        if (isa_supported(isa)) c.isa = isa;
    }
    if (requested == nullptr || *requested == '\0') return c;
    std::string have;
    for (Isa isa : {Isa::avx512, Isa::avx2, Isa::baseline}) {
        if (!isa_supported(isa)) continue;
        if (!have.empty()) have += ", ";
        have += isa_name(isa);
    }
    const std::optional<Isa> wanted = parse_isa(requested);
    if (!wanted) {
        c.error = "VANTRA_ISA=" + printable(requested) +
                  ": not an instruction set (avx512, avx2 or baseline)";
    } else if (!isa_supported(*wanted)) {
        c.error = "VANTRA_ISA=" + printable(requested) + ": this processor cannot run it (it has " +
                  have + ")";
    } else {
        c.isa = *wanted;
    }
    return c;
}

bool refuse_unrunnable_isa(const char* program) {
    const IsaChoice choice = choose_isa(std::getenv("VANTRA_ISA"));
    if (choice.error.empty()) return false;
    std::fprintf(stderr, "%s: %s\n", program, choice.error.c_str());
    return true;
}

Isa active_isa() {
    static const IsaChoice choice = choose_isa(std::getenv("VANTRA_ISA"));
    if (!choice.error.empty()) throw std::runtime_error(choice.error);
    return choice.isa;
}

}  // namespace engine
