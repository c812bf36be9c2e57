/*
 * Converts with localtime_r, which fills the caller's own structure, and reads the offset from its
 * tm_gmtoff.
 */
#include "base/internal/local_time.h"

namespace corvane::internal {

std::tm LocalTime(int64_t unix_seconds, long& utc_offset_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  utc_offset_seconds = tm.tm_gmtoff;
  return tm;
}

}  // namespace corvane::internal
