/*
 * Settles the log threshold from the flag, then lets a readable environment level replace it;
 * newLogger reads the environment, and LogThreshold decides from its arguments alone.
 */
#include "cli/logger.h"

#include "base/env.h"

namespace corvane::cli {

LogLevel LogThreshold(bool verbose, std::optional<std::string_view> env_level) {
  LogLevel threshold = verbose ? LogLevel::kDebug : LogLevel::kInfo;
  if (env_level && !env_level->empty()) {
    if (std::optional<LogLevel> level = ParseLogLevel(*env_level)) threshold = *level;
  }
  return threshold;
}

Logger newLogger(bool verbose) {
  std::optional<std::string> env = GetEnv("CORVANE_LOG_LEVEL");
  return Logger(LogThreshold(verbose, env ? std::optional<std::string_view>(*env) : std::nullopt));
}

}  // namespace corvane::cli
