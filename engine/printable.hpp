// A piece of text as messages quote it: control bytes, quotes and
// backslashes escaped as \xNN, the rest cut after a few dozen bytes, so that
// a message never carries a terminal's escape or a binary token whole.
#pragma once

#include <string>

namespace engine {

std::string printable(const std::string& token);

}  // namespace engine
