/*
 * Pins down how Timestamp turns into RFC 3339 text and back, how it follows the process's time
 * zone, and how time arithmetic behaves at its edges. The two conversion tests are tables: one
 * checks both directions on the same rows, the other feeds the parser alone and compares through
 * the formatter. The zone test changes TZ for the process, so it has to reset the zone after each
 * change. The last two tests cover carries between seconds and nanoseconds and the saturation of
 * deadlines.
 */
#include "base/time.h"

#include "testing/scoped_env.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(TimeTest, FormatsUtcWithTrimmedFraction) {
  struct Case {
    int64_t seconds;
    int64_t nanos;
    std::string_view out;
  };
  // Nanoseconds count forward from the second even before 1970: -1 s plus 999'999'999 ns is one
  // nanosecond before the epoch.
  constexpr Case kCases[] = {
      {1765800000, 0, "2025-12-15T12:00:00Z"},
      {1765800000, 120'000'000, "2025-12-15T12:00:00.12Z"},
      {1765800000, 1, "2025-12-15T12:00:00.000000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    Timestamp t = Timestamp::FromUnix(c.seconds, c.nanos);
    EXPECT_EQ(FormatRFC3339(t), c.out);
    EXPECT_EQ(ParseRFC3339(c.out), t);
  }
}

TEST(TimeTest, ParsesAnyOffsetAndRejectsWhatIsNotRfc3339) {
  struct Case {
    std::string_view in;
    std::string_view utc;  // empty: rejected
  };
  // An offset is subtracted to reach UTC: 14:03:07+02:00 gives 12:03:07Z, and 00:30:00-01:30 gives
  // 02:00:00Z. The rejected fraction has ten digits, one more than nanoseconds can hold.
  constexpr Case kCases[] = {
      {"2026-12-15T14:03:07+02:00", "2026-12-15T12:03:07Z"},
      {"2026-12-15T00:30:00-01:30", "2026-12-15T02:00:00Z"},
      {"2026-12-15t12:00:00.5z", "2026-12-15T12:00:00.5Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2026-12-15T12:00:00", ""},
      {"2026-12-15 12:00:00Z", ""},
      {"2026-12-15T12:00:00.Z", ""},
      {"2026-12-15T12:00:00.1234567891Z", ""},
      {"2026-12-15T24:00:00Z", ""},
      {"2026-12-15T12:00:00+0200", ""},
      {"2026-12-15T12:00:00Z ", ""},
      {"", ""},
      // The instant must be writable again: the offset may carry it out of 0000-9999.
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00+00:01", ""},
      {"0000-01-01T00:00:00-00:01", "0000-01-01T00:01:00Z"},
      {"9999-12-31T23:59:59-00:01", ""},
      {"9999-12-31T23:59:59+00:01", "9999-12-31T23:58:59Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    if (c.utc.empty()) {
      EXPECT_FALSE(t.has_value());
    } else {
      ASSERT_TRUE(t.has_value()) << t.error().Text();
      EXPECT_EQ(FormatRFC3339(*t), c.utc);
    }
  }
}

TEST(TimeTest, LocalFormsFollowTheZone) {
  Timestamp t = Timestamp::FromUnix(1765800187, 0);  // 2025-12-15T12:03:07Z
  {
    testing::ScopedEnv tz("TZ", "UTC");
    testing::ResetTimeZone();
    EXPECT_EQ(FormatLocalRFC3339Seconds(t), "2025-12-15T12:03:07Z");
    EXPECT_EQ(FormatLocalClock(t), "12:03:07");
  }
  {
    // In a POSIX TZ string the number is what to add to local time to reach UTC, so EST5 is
    // written as -05:00, and it has no daylight rule.
    testing::ScopedEnv tz("TZ", "EST5");
    testing::ResetTimeZone();
    EXPECT_EQ(FormatLocalRFC3339Seconds(t), "2025-12-15T07:03:07-05:00");
    EXPECT_EQ(FormatLocalClock(t), "07:03:07");
  }
  testing::ResetTimeZone();
}

TEST(TimeTest, ArithmeticNormalises) {
  Timestamp t = Timestamp::FromUnix(10, 900'000'000);
  // 10.9 s plus 0.2 s carries into the seconds, and 10.9 s minus 11 s is -0.1 s, held as -1 s plus
  // 900'000'000 ns.
  EXPECT_EQ(t + std::chrono::milliseconds(200), Timestamp::FromUnix(11, 100'000'000));
  EXPECT_EQ(t - std::chrono::seconds(11), Timestamp::FromUnix(-1, 900'000'000));
  EXPECT_LT(t, t + Duration(1));
}

TEST(TimeTest, DeadlineAfterSaturates) {
  const MonoTime t(std::chrono::hours(1));
  EXPECT_EQ(DeadlineAfter(t, std::chrono::seconds(5)), t + std::chrono::seconds(5));
  EXPECT_EQ(DeadlineAfter(t, -std::chrono::seconds(5)), t - std::chrono::seconds(5));
  EXPECT_EQ(DeadlineAfter(t, Duration::max()), MonoTime::max());
  // The base is negative here because a positive one plus Duration::min() still fits and would not
  // reach the lower bound.
  EXPECT_EQ(DeadlineAfter(MonoTime(-std::chrono::hours(1)), Duration::min()), MonoTime::min());
}

}  // namespace
}  // namespace corvane
