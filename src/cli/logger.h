// The one logger of the run command: its threshold comes from --verbose and may be replaced
// by CORVANE_LOG_LEVEL.
#pragma once

#include "base/log.h"

#include <optional>
#include <string_view>

namespace corvane::cli {

// Debug with `verbose`, info without; `env_level` (the value of CORVANE_LOG_LEVEL), when
// present, not empty and readable as a level, replaces that in either direction. An
// unreadable value is ignored without a word.
LogLevel LogThreshold(bool verbose, std::optional<std::string_view> env_level);

// A logger on standard error with the threshold above, fixed for the life of the process.
Logger newLogger(bool verbose);

}  // namespace corvane::cli
