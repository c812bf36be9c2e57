/*
 * Keeps pending timers in two maps, one ordered by time and id for firing, one from id to time so
 * that a cancel can rebuild the key. Both maps and the per-kind counts change together under mu_.
 * Callbacks run with the mutex released, so they may add or cancel timers themselves. The one
 * condition variable wakes the host clock loop, waits for a pending count and cancels that wait
 * for a running callback.
 */
#include "base/timer_queue.h"

#include <algorithm>
#include <chrono>

namespace corvane {
namespace {

size_t index(Clock::TimerKind kind) { return kind == Clock::TimerKind::kWait ? 1 : 0; }

}  // namespace

Clock::TimerId TimerQueue::Add(MonoTime when, Clock::TimerKind kind, std::function<void()> fire) {
  Clock::TimerId id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids rise from 1, so 0 can mean no timer, and timers set for the same time fire in the order
    // they were added.
    id = next_id_++;
    timers_.emplace(Key{when, id}, Entry{kind, std::move(fire)});
    when_.emplace(id, when);
    ++pending_[index(kind)];
  }
  changed_.notify_all();
  return id;
}

void TimerQueue::forget(std::map<Key, Entry>::iterator it) {
  --pending_[index(it->second.kind)];
  when_.erase(it->first.second);
  timers_.erase(it);
}

void TimerQueue::Cancel(Clock::TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own anything
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto w = when_.find(id); w != when_.end()) {
      auto it = timers_.find(Key{w->second, id});
      dropped = std::move(it->second.fire);
      forget(it);
    } else {
      // The callback may be running now. Its own thread must not wait here, or a callback
      // cancelling its own timer would wait for itself.
      changed_.wait(
          lock, [&] { return running_ != id || running_thread_ == std::this_thread::get_id(); });
      return;
    }
  }
  changed_.notify_all();
}

std::optional<MonoTime> TimerQueue::Earliest() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

bool TimerQueue::FireNextDue(MonoTime now) {
  std::function<void()> fire;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (timers_.empty() || timers_.begin()->first.first > now) return false;
    auto it = timers_.begin();
    // Set under the same lock that removes the timer, so Cancel finds it either pending or
    // running.
    running_ = it->first.second;
    running_thread_ = std::this_thread::get_id();
    fire = std::move(it->second.fire);
    forget(it);
  }
  changed_.notify_all();
  fire();
  // Destroys the captures before running_ is cleared, so a waiting Cancel returns only after they
  // are gone.
  fire = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = 0;
  }
  changed_.notify_all();
  return true;
}

size_t TimerQueue::Pending(Clock::TimerKind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_[index(kind)];
}

bool TimerQueue::WaitForPending(Clock::TimerKind kind, size_t n, Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pending_[index(kind)] >= n; });
}

void TimerQueue::RunOnHostClock(std::stop_token stop) {
  // A wait is cut into pieces of at most an hour: a timer at the end of time must not turn
  // into a time point that the system's wait cannot represent.
  constexpr Duration kLongestWait = std::chrono::hours(1);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      changed_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    const MonoTime next = timers_.begin()->first.first;
    const MonoTime now = MonoNow();
    if (now < next) {
      changed_.wait_until(lock, stop, std::min(next, now + kLongestWait),
                          [&] { return timers_.empty() || timers_.begin()->first.first < next; });
      continue;
    }
    lock.unlock();
    FireNextDue(now);
    lock.lock();
  }
}

}  // namespace corvane
