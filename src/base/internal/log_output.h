// Standard error as the log's output, behind two functions so log.cc stays portable.
#pragma once

#include <string_view>

namespace corvane::internal {

// Writes `record` to standard error with one write call (more only if the system takes part
// of it); failures are ignored, as there is nowhere left to report them.
void WriteStderr(std::string_view record);

// True when standard error is a character device (a console or terminal); false when it is
// anything else or cannot be examined.
bool StderrIsConsole();

}  // namespace corvane::internal
