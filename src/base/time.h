// Time values. Durations are signed 64-bit nanosecond counts; latencies come from the
// monotonic clock; stored and uploaded times are wall-clock UTC in RFC 3339.
#pragma once

#include "base/error.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

using Duration = std::chrono::nanoseconds;
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

inline MonoTime MonoNow() { return MonoClock::now(); }

// `from` + `d`, held at the ends of the clock's range instead of overflowing: a limit of
// years, or Duration::max(), gives a time that is never reached.
[[nodiscard]] MonoTime DeadlineAfter(MonoTime from, Duration d);

// Milliseconds with fraction, as reported in latencies and logs.
inline double Milliseconds(Duration d) { return static_cast<double>(d.count()) / 1e6; }

// A wall-clock instant with nanosecond resolution over the whole RFC 3339 range (years
// 0000-9999), which a 64-bit nanosecond count cannot hold: peers write the year 1 for
// "no time". The default value is the Unix epoch; absence is expressed with std::optional.
class Timestamp {
 public:
  constexpr Timestamp() = default;
  // `nanos` is normalised into [0, 1e9).
  static Timestamp FromUnix(int64_t seconds, int64_t nanos);
  static Timestamp FromSysTime(std::chrono::sys_time<Duration> t);
  static Timestamp Now();

  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }

  Timestamp operator+(Duration d) const;
  Timestamp operator-(Duration d) const { return *this + (-d); }
  auto operator<=>(const Timestamp&) const = default;

 private:
  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
};

// RFC 3339 in UTC with a "Z", the fraction written with trailing zeros removed and left
// out when zero: 2026-12-15T12:00:00Z, 2026-12-15T12:00:00.12Z.
std::string FormatRFC3339(Timestamp t);

// Reads an RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm") and a
// fraction of up to nine digits.
[[nodiscard]] Expected<Timestamp> ParseRFC3339(std::string_view text);

// The local time with whole seconds and the local offset, "Z" when the local zone is UTC:
// 2026-12-15T14:03:07+01:00.
std::string FormatLocalRFC3339Seconds(Timestamp t);

// The local time of day as hh:mm:ss.
std::string FormatLocalClock(Timestamp t);

}  // namespace corvane
