// A clock that moves only when the test says so. Hand it to a root CancelSource and every
// deadline, sleep and timed wait of its tokens runs on it: deadlines end their tokens, and
// sleepers wake, inside Advance(). A test waits (in real time, bounded) until the code under
// test has settled into its waits, then advances past them: nothing sleeps, nothing races.
#pragma once

#include "base/clock.h"
#include "base/time.h"
#include "base/timer_queue.h"

#include <cstddef>
#include <mutex>

namespace corvane::testing {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic reading and at `wall` on the wall clock.
  explicit FakeClock(Timestamp wall = Timestamp::FromUnix(1'798'761'600, 0));  // 2027-01-01
  // Every token and wait on the clock must be gone first.
  ~FakeClock() override = default;

  MonoTime Now() const override;
  Timestamp WallNow() const override;

  // Moves both readings forward by `d` (negative counts as zero) and fires, on this thread
  // and in time order, every timer that falls due on the way, the clock reading each
  // timer's own time while it fires; timers due already fire too, so Advance(0) runs them.
  // One thread advances at a time, holding no lock that the code under test takes: the
  // timers run token callbacks and wake waiters, which take their own locks.
  void Advance(Duration d);
  // Sets the wall clock, as a correction of the host's time would; the monotonic reading
  // stays. Wall time moves with Advance() from there.
  void SetWall(Timestamp wall);

  // Threads in a timed wait on this clock: SleepFor, SleepUntil, or WaitUntil with a time
  // limit or on a token with a deadline. A wait leaves the count when Advance() fires its
  // timer, before Advance() returns, or when its thread leaves it for another reason (the
  // token ended, the predicate came true).
  size_t Waiters() const;
  // Waits, in real time and at most `real_limit`, until Waiters() >= n.
  [[nodiscard]] bool WaitForWaiters(size_t n, Duration real_limit) const;

 protected:
  TimerId AddTimer(MonoTime when, TimerKind kind, std::function<void()> fire) const override;
  void CancelTimer(TimerId id) const override;

 private:
  mutable std::mutex mu_;
  MonoTime now_;         // guarded by mu_
  MonoTime wall_since_;  // guarded by mu_: the monotonic reading when the wall read wall_
  Timestamp wall_;       // guarded by mu_
  mutable TimerQueue timers_;
};

}  // namespace corvane::testing
