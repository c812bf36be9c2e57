#include "app/internal/wall_clock_gain.h"

#include <algorithm>
#include <cstdint>

namespace corvane::app {
namespace {

// `a` - `b` in nanoseconds, held within a century either way: a wall clock moved further
// than that (a reading of the year 1 or 9999) must not overflow the count.
Duration wallDifference(Timestamp a, Timestamp b) {
  constexpr int64_t kCenturySeconds = int64_t{100} * 366 * 24 * 3600;
  const int64_t seconds =
      std::clamp(a.UnixSeconds() - b.UnixSeconds(), -kCenturySeconds, kCenturySeconds);
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(a.Nanos() - b.Nanos());
}

}  // namespace

void WallClockGain::Note(MonoTime mono, Timestamp wall) {
  if (readings_.empty()) {
    first_mono_ = mono;
    first_wall_ = wall;
  }
  readings_.push_back({mono, wallDifference(wall, first_wall_) - (mono - first_mono_)});
  while (readings_.size() >= 2 && readings_[1].mono <= mono - window_) readings_.pop_front();
}

Duration WallClockGain::Gain() const {
  if (readings_.empty()) return Duration::zero();
  const auto lowest = std::ranges::min_element(readings_, {}, &Reading::offset);
  return std::max(Duration::zero(), readings_.back().offset - lowest->offset);
}

}  // namespace corvane::app
