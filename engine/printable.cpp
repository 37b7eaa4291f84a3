#include "engine/printable.hpp"

#include <cctype>
#include <cstdio>

namespace engine {

std::string printable(const std::string& token) {
    // Enough to recognise the culprit; a whole binary token would flood the line.
    constexpr std::size_t kShown = 32;
    std::string out;
    for (unsigned char c : token.substr(0, kShown)) {
        if (std::isprint(c) && c != '\'' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (token.size() > kShown) out += "...";
    return out;
}

}  // namespace engine
