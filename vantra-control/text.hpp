// Small text helpers shared by the controller's files.
#pragma once

#include <cstdio>
#include <string>

namespace control {

// A number as messages show it: as many digits as it takes.
std::string shown(double v);

// printf into a string as long as it takes: a row or line is never cut.
__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...);

// A FILE over a piece of memory, for the readers that take one.
struct MemoryFile {
    std::FILE* f;
    explicit MemoryFile(std::string& text);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
};

}  // namespace control
