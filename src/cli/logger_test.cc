/*
 * Checks the threshold rule with the environment value passed as an argument, so no variable of
 * the process has to be set.
 */
#include "cli/logger.h"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

TEST(LoggerThresholdTest, VerboseAndEnvironment) {
  struct Case {
    std::string_view name;
    bool verbose;
    std::optional<std::string_view> env;
    LogLevel want;
  };
  // The environment wins both ways: `info` cuts what verbose asked for, and `Debug` adds detail
  // without it. Numbers count as levels, with `2` giving kWarn and `-5` kept as it is, but `128`
  // is refused and the flag's threshold stays.
  const Case kCases[] = {
      {"default", false, std::nullopt, LogLevel::kInfo},
      {"verbose", true, std::nullopt, LogLevel::kDebug},
      {"empty is unset", true, "", LogLevel::kDebug},
      {"WARN silences verbose debug and info", true, "WARN", LogLevel::kWarn},
      {"info silences --verbose", true, "info", LogLevel::kInfo},
      {"debug without --verbose", false, "Debug", LogLevel::kDebug},
      {"a word that names no level is ignored", false, "verbose", LogLevel::kInfo},
      {"ignored word keeps --verbose", true, "verbose", LogLevel::kDebug},
      {"out of range is ignored", true, "128", LogLevel::kDebug},
      {"a number is a level", false, "2", LogLevel::kWarn},
      {"disabled", true, "disabled", LogLevel::kDisabled},
      {"below every level", false, "-5", static_cast<LogLevel>(-5)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogThreshold(c.verbose, c.env), c.want);
  }
}

}  // namespace
}  // namespace corvane::cli
