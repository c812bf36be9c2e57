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

// Readies standard error for ANSI colour sequences: true when a console there will show
// them (on Windows, once virtual terminal processing is on), false when it would print them.
bool EnableStderrColor();

}  // namespace corvane::internal
