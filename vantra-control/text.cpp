/*
 * Formats values and printf-style rows into strings, and opens a string in memory as a read-only
 * FILE.
 */
#include "vantra-control/text.hpp"

#include <cstdarg>

namespace control {

std::string shown(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

std::string printed(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The sizing pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// The FILE reads the caller's buffer in place, so text must outlive it unresized.
MemoryFile::MemoryFile(std::string& text)
    : f(text.empty() ? std::fopen("/dev/null", "r") : ::fmemopen(text.data(), text.size(), "r")) {}

MemoryFile::~MemoryFile() {
    if (f) std::fclose(f);
}

}  // namespace control
