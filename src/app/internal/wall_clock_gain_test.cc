/*
 * Feeds pairs of clock readings to the gain counter and checks how much of the wall clock's lead
 * it reports. A table covers jumps forward, back and out of the window; a last test takes a span
 * too long for a count of nanoseconds.
 */
#include "app/internal/wall_clock_gain.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace corvane::app {
namespace {

using std::chrono::hours;

TEST(WallClockGainTest, CountsWhatTheWallClockGainedWithinTheWindow) {
  constexpr Duration kDay = hours(24);
  // A reading `at` hours into the run, the wall clock then `shift` away from where the
  // monotonic clock puts it.
  struct Reading {
    int at;
    Duration shift;
  };
  struct Case {
    std::string_view name;
    std::vector<Reading> readings;
    Duration want;
  };
  auto hourly = [](int from, int to, Duration shift) {
    std::vector<Reading> out;
    for (int h = from; h <= to; ++h) out.push_back({h, shift});
    return out;
  };
  auto joined = [](std::vector<Reading> a, const std::vector<Reading>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Gain is the last shift minus the lowest one kept. Back an hour and then forward a day gives
  // shifts of 0, -1 h and 23 h, so 23 - (-1) = 24 h. With hourly readings up to hour 24, the
  // window starts at hour 0 and the reading there stays as the low point. At hour 25 the reading
  // of hour 1 has reached the window's start, so hour 0 is dropped and only equal shifts remain.
  const Case cases[] = {
      {"no reading", {}, Duration::zero()},
      {"clocks in step", hourly(0, 3, Duration::zero()), Duration::zero()},
      {"forward a day", {{0, Duration::zero()}, {1, kDay}}, kDay},
      {"forward a day and back again",
       {{0, Duration::zero()}, {1, kDay}, {2, Duration::zero()}},
       Duration::zero()},
      {"back an hour", {{0, Duration::zero()}, {1, -hours(1)}}, Duration::zero()},
      {"back an hour, then forward a day from there",
       {{0, Duration::zero()}, {1, -hours(1)}, {2, kDay - hours(1)}},
       kDay},
      // The reading before the jump is the last one at or before the window's start.
      {"a day after the jump it still counts", joined({{0, Duration::zero()}}, hourly(1, 24, kDay)),
       kDay},
      {"then it no longer does", joined({{0, Duration::zero()}}, hourly(1, 25, kDay)),
       Duration::zero()},
  };
  const MonoTime mono0{hours(1000)};
  const Timestamp wall0 = Timestamp::FromUnix(1'798'761'600, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallClockGain gain(kDay);
    for (const Reading& r : c.readings) {
      gain.Note(mono0 + hours(r.at), wall0 + hours(r.at) + r.shift);
    }
    EXPECT_EQ(gain.Gain(), c.want);
  }
}

TEST(WallClockGainTest, AWallClockFromTheYearOneDoesNotOverflow) {
  WallClockGain gain(hours(24));
  const MonoTime mono0{hours(1000)};
  gain.Note(mono0, Timestamp::FromUnix(-62'135'596'800, 0));  // 0001-01-01
  gain.Note(mono0 + hours(1), Timestamp::FromUnix(1'798'761'600, 0));
  // The difference is cut to 100 years of 366 days, or 878,400 hours, and the hour that really
  // passed comes off. The bound of 99 years of 365 days is 867,240 hours, so the cut value passes
  // and a wrapped one would not.
  EXPECT_GT(gain.Gain(), hours(24 * 365 * 99));
}

}  // namespace
}  // namespace corvane::app
