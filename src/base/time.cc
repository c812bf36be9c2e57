/*
 * Converts wall-clock instants to RFC 3339 text and back, and computes monotonic deadlines. An
 * instant is whole seconds since the Unix epoch plus a nanosecond part that counts forward;
 * FromUnix establishes that form, and parsing, clock readings and arithmetic all go through it.
 * UTC fields are worked out here from the calendar types, while local ones come with their offset
 * from internal::LocalTime.
 */
#include "base/time.h"

#include "base/internal/local_time.h"
#include "base/quote.h"

#include <fmt/format.h>

#include <ctime>

namespace corvane {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the instants RFC 3339 can write.
constexpr int64_t kMinUnixSeconds = -62167219200;
constexpr int64_t kMaxUnixSeconds = 253402300799;

// Floor division for negative second counts.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(int64_t unix_seconds) {
  // Rounding down keeps the time of day positive before 1970: for -1 second, days is -1 and rest
  // is 86399, which gives 1969-12-31 23:59:59.
  int64_t days = FloorDiv(unix_seconds, 86400);
  int64_t rest = unix_seconds - days * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()),       unsigned(ymd.month()),      unsigned(ymd.day()),
               unsigned(rest / 3600), unsigned(rest % 3600 / 60), unsigned(rest % 60)};
}

// Takes exactly `n` digits off the front of `s`; on failure both `s` and `out` stay as they were.
// Callers ask for at most 9 digits, which fit an int.
bool ReadDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool Expect(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

Timestamp Timestamp::FromUnix(int64_t seconds, int64_t nanos) {
  Timestamp t;
  // Rounding down borrows a second for negative nanos: (5, -1) becomes 4 seconds and 999999999
  // nanos. Each instant thus has one form only, which the member-wise comparison relies on.
  t.seconds_ = seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  return t;
}

Timestamp Timestamp::FromSysTime(std::chrono::sys_time<Duration> t) {
  return FromUnix(0, t.time_since_epoch().count());
}

Timestamp Timestamp::Now() {
  return FromSysTime(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
}

MonoTime DeadlineAfter(MonoTime from, Duration d) {
  const Duration::rep base = from.time_since_epoch().count();
  Duration::rep sum = 0;
  // The sum can overflow only when both operands have the same sign, so the sign of `d` tells
  // which end of the range was passed.
  if (__builtin_add_overflow(base, d.count(), &sum)) {
    return d.count() > 0 ? MonoTime::max() : MonoTime::min();
  }
  return MonoTime(Duration(sum));
}

Timestamp Timestamp::operator+(Duration d) const {
  int64_t ns = d.count();
  // Splitting `d` first keeps the nanosecond sum small. The remainder takes the sign of `d` and
  // may make the sum negative or exceed a second; FromUnix carries it over.
  return FromUnix(seconds_ + ns / kNanosPerSecond, nanos_ + ns % kNanosPerSecond);
}

std::string FormatRFC3339(Timestamp t) {
  Civil c = ToCivil(t.UnixSeconds());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.Nanos() != 0) {
    std::string frac = fmt::format("{:09}", t.Nanos());
    // For 120000000 the last non-zero digit is at index 1, so erasing from index 2 leaves "12".
    // The test for zero above guarantees that a digit remains after the point.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Expected<Timestamp> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return Unexpected(Error(fmt::format("parse time {}: not RFC 3339", QuoteString(text))));
  };
  // `s` shrinks as parts are read, so the steps must follow the order of the text; `text` stays
  // whole for the error message.
  std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(s, 4, year) || !Expect(s, '-') || !ReadDigits(s, 2, month) || !Expect(s, '-') ||
      !ReadDigits(s, 2, day)) {
    return bad();
  }
  if (s.empty() || (s.front() != 'T' && s.front() != 't')) return bad();
  s.remove_prefix(1);
  if (!ReadDigits(s, 2, hour) || !Expect(s, ':') || !ReadDigits(s, 2, minute) || !Expect(s, ':') ||
      !ReadDigits(s, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    // More than nine digits are refused rather than rounded, as they would be finer than a
    // nanosecond.
    if (digits == 0 || digits > 9) return bad();
    int frac = 0;
    ReadDigits(s, digits, frac);
    nanos = frac;
    // Scales the fraction to nanoseconds: ".12" reads as 12 and is multiplied by ten seven times,
    // giving 120000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_seconds = 0;
  if (s == "Z" || s == "z") {
    s.remove_prefix(1);
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0;
    if (!ReadDigits(s, 2, oh) || !Expect(s, ':') || !ReadDigits(s, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The sign covers hours and minutes alike: "-03:30" gives -12600.
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (!s.empty()) return bad();

  using namespace std::chrono;
  // The field readers check digits only; ok() refuses dates that do not exist, such as February 30
  // or month 13, before sys_days converts them.
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                     std::chrono::day{unsigned(day)}};
  // A leap second (60) is not representable here; it is rejected like any other range error.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The offset is local time minus UTC, so it is subtracted: 12:00:00+01:30 is 10:30:00Z.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // The range is that of the instant, not of the local date written: an offset can carry
  // 0000-01-01 back into year -1, which could not be written again.
  if (secs < kMinUnixSeconds || secs > kMaxUnixSeconds) return bad();
  return Timestamp::FromUnix(secs, nanos);
}

std::string FormatLocalRFC3339Seconds(Timestamp t) {
  long offset = 0;
  std::tm tm = internal::LocalTime(t.UnixSeconds(), offset);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offset == 0) return out + "Z";
  // The sign is taken before the offset is made positive, so that division yields plain digits:
  // -12600 becomes "-", 3 and 30, written "-03:30".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset % 3600 / 60);
}

std::string FormatLocalClock(Timestamp t) {
  long offset = 0;
  // LocalTime also delivers the offset, which a bare time of day does not show.
  std::tm tm = internal::LocalTime(t.UnixSeconds(), offset);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace corvane
