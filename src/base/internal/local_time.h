// The host's local time zone, behind one function so time.cc stays portable.
#pragma once

#include <cstdint>
#include <ctime>

namespace corvane::internal {

// Broken-down local time of a Unix second count, and the local offset from UTC in seconds.
std::tm LocalTime(int64_t unix_seconds, long& utc_offset_seconds);

}  // namespace corvane::internal
