/*
 * Keeps a manual monotonic time and derives the wall time from it, as the wall reading last set
 * plus the monotonic time passed since. Timers live in a queue that Advance drains in time order;
 * the other timer methods only forward to it.
 */
#include "testing/fake_clock.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace corvane::testing {

// A monotonic reading well away from zero, as a host's is, so that a test subtracting
// from it cannot mistake zero for a special value.
FakeClock::FakeClock(Timestamp wall)
    : now_(MonoTime(std::chrono::hours(1000))), wall_since_(now_), wall_(wall) {}

MonoTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

Timestamp FakeClock::WallNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_ + (now_ - wall_since_);
}

void FakeClock::Advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    target = DeadlineAfter(now_, std::max(d, Duration::zero()));
  }
  // With timers at 5 and 10 and a target of 8, the clock stops at 5, fires that timer and ends at
  // 8. The lock is released before firing, because a callback may read the clock. The queue is
  // asked again each round, so timers added by callbacks fire too if they fall due by the target.
  for (;;) {
    std::optional<MonoTime> next = timers_.Earliest();
    if (!next || *next > target) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ = std::max(now_, *next);
    }
    timers_.FireNextDue(*next);
  }
  std::lock_guard<std::mutex> lock(mu_);
  now_ = target;
}

void FakeClock::SetWall(Timestamp wall) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = wall;
  wall_since_ = now_;
}

size_t FakeClock::Waiters() const { return timers_.Pending(TimerKind::kWait); }

bool FakeClock::WaitForWaiters(size_t n, Duration real_limit) const {
  return timers_.WaitForPending(TimerKind::kWait, n, real_limit);
}

Clock::TimerId FakeClock::AddTimer(MonoTime when, TimerKind kind,
                                   std::function<void()> fire) const {
  return timers_.Add(when, kind, std::move(fire));
}

void FakeClock::CancelTimer(TimerId id) const { timers_.Cancel(id); }

}  // namespace corvane::testing
