#include "base/clock.h"

#include "base/timer_queue.h"

#include <mutex>
#include <thread>

namespace corvane {
namespace {

// One thread for the whole process fires the timers of the real clock, so that deadlines
// end their tokens, and run their callbacks, on time even when nobody asks the token.
class RealClock final : public Clock {
 public:
  MonoTime Now() const override { return MonoNow(); }
  Timestamp WallNow() const override { return Timestamp::Now(); }

 protected:
  TimerId AddTimer(MonoTime when, TimerKind kind, std::function<void()> fire) const override {
    std::call_once(started_, [this] {
      thread_ = std::jthread([this](std::stop_token stop) { timers_.RunOnHostClock(stop); });
    });
    return timers_.Add(when, kind, std::move(fire));
  }
  void CancelTimer(TimerId id) const override { timers_.Cancel(id); }

 private:
  mutable TimerQueue timers_;
  mutable std::once_flag started_;
  mutable std::jthread thread_;
};

}  // namespace

const Clock& Clock::Real() {
  // Never destroyed, so its thread is never joined by the exit handlers: a join there can
  // deadlock. With mingw's C runtime, exit() holds the runtime's exit lock while it runs
  // the handlers; the timer thread, leaving its wait as it is stopped, makes libstdc++ set
  // up a function-local static of its atomic waits, which registers an exit handler and so
  // waits for that lock, while the exiting thread waits for the same static. A process
  // that ends needs no timers: the system ends the thread with it.
  static const RealClock* const clock = new RealClock;
  return *clock;
}

}  // namespace corvane
