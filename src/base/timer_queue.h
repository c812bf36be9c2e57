// Timers ordered by their time on some clock, for implementations of Clock: the real clock
// fires them from a thread of its own as the host's monotonic clock reaches them, a test's
// fake clock from Advance().
#pragma once

#include "base/clock.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace corvane {

class TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // See Clock::AddTimer and Clock::CancelTimer.
  Clock::TimerId Add(MonoTime when, Clock::TimerKind kind, std::function<void()> fire);
  void Cancel(Clock::TimerId id);

  // The time of the earliest timer.
  std::optional<MonoTime> Earliest() const;
  // Fires the earliest timer if it is due at `now`, outside the lock; false when none is.
  bool FireNextDue(MonoTime now);
  // Timers of that kind that have neither fired nor been cancelled.
  size_t Pending(Clock::TimerKind kind) const;
  // Waits, in real time and at most `limit`, until Pending(kind) >= n.
  bool WaitForPending(Clock::TimerKind kind, size_t n, Duration limit) const;

  // Fires timers as the host's monotonic clock reaches them, until `stop` is requested.
  void RunOnHostClock(std::stop_token stop);

 private:
  struct Entry {
    Clock::TimerKind kind;
    std::function<void()> fire;
  };
  using Key = std::pair<MonoTime, Clock::TimerId>;

  void forget(std::map<Key, Entry>::iterator it);  // mu_ held

  mutable std::mutex mu_;
  // Notified when a timer is added, removed or has fired, and when a fire returns.
  mutable std::condition_variable_any changed_;
  std::map<Key, Entry> timers_;              // in the order they fire
  std::map<Clock::TimerId, MonoTime> when_;  // to find a timer by id
  size_t pending_[2] = {0, 0};               // by kind
  Clock::TimerId next_id_ = 1;
  Clock::TimerId running_ = 0;  // the timer whose fire is running
  std::thread::id running_thread_;
};

}  // namespace corvane
