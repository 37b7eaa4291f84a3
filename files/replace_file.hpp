// Writing a file whole: a reader never sees a torn mixture of two versions,
// and an interrupted write leaves no temporary behind.
#pragma once

#include <string>

#include "files/fatal_error.hpp"

namespace report {

// Replaces `name` (relative to the working directory) with `content` so
// that the file is always either the old or the new one, never a torn
// mixture. The new content goes to "<name>.tmp" first, which is gone again
// when this returns or throws. Throws FatalError on a failed write.
void replace_file(const std::string& name, const std::string& content);

// Lets SIGINT, SIGTERM and SIGHUP remove a temporary file that replace_file
// is writing before the process ends by the signal. Signals that are
// ignored stay ignored.
void remove_temporary_on_interrupt();

}  // namespace report
