#include "base/internal/local_time.h"

#include <time.h>

namespace corvane::internal {

std::tm LocalTime(int64_t unix_seconds, long& utc_offset_seconds) {
  __time64_t t = static_cast<__time64_t>(unix_seconds);
  std::tm tm{};
  _localtime64_s(&tm, &t);
  // The local broken-down time read back as if it were UTC, minus the instant, is the
  // offset in force at that instant (daylight saving included).
  std::tm as_utc = tm;
  utc_offset_seconds = static_cast<long>(_mkgmtime64(&as_utc) - t);
  return tm;
}

}  // namespace corvane::internal
