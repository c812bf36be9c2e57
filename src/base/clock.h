// The time source of tokens and of code that waits on intervals. Production code runs on
// Clock::Real(); tests hand a FakeClock (src/testing/fake_clock.h) to the code under test
// and move its time forward themselves, so loops and timers run without sleeping.
//
// A clock reaches code through its tokens: a root CancelSource names its clock, children
// inherit it, and every deadline, sleep and timed wait of a token is measured on it.
#pragma once

#include "base/time.h"

#include <cstdint>
#include <functional>

namespace corvane {

namespace internal {
struct TokenState;
}

class Clock {
 public:
  virtual ~Clock() = default;

  // The monotonic reading: what deadlines and intervals are measured against.
  virtual MonoTime Now() const = 0;
  // The wall clock, UTC: what records are stamped with and what ages are judged against.
  virtual Timestamp WallNow() const = 0;

  // The host's clocks. It lives until the end of the process.
  static const Clock& Real();

  // Timers exist for tokens: a deadline ends its token when the clock reaches it, and a
  // timed wait wakes at its limit. A test fake counts the waits to know when a thread has
  // settled into one (FakeClock::WaitForWaiters).
  enum class TimerKind { kDeadline, kWait };
  using TimerId = uint64_t;

 protected:
  // Runs `fire` once when this clock reaches `when`: on a timer thread for the real clock,
  // inside Advance() for the fake one; never on the calling thread during this call. `fire`
  // must not block for long: other timers wait behind it. Returns a non-zero id.
  virtual TimerId AddTimer(MonoTime when, TimerKind kind, std::function<void()> fire) const = 0;
  // Removes a timer that has not fired. When its `fire` is running on another thread, waits
  // until it has returned, so whatever it touches may be released afterwards; from within
  // `fire` itself it returns at once.
  virtual void CancelTimer(TimerId id) const = 0;

 private:
  friend class Token;
  friend class CancelSource;
  friend struct internal::TokenState;
};

}  // namespace corvane
