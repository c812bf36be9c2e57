// Cancellation tokens. A Token is the read side: it reports whether its work should stop
// (cancelled, or past its deadline), runs callbacks when that happens, and bounds waits.
// A CancelSource owns one token: it cancels it explicitly or when it goes out of scope,
// and derives a child from a parent token, optionally with a shorter time limit. A child
// ends when its parent ends, and its deadline is clamped to the parent's.
//
// Time: a token measures its deadline, its sleeps and its timed waits on its clock, which a
// root source names and children inherit (base/clock.h). Under a test's fake clock they
// all move only when the test advances it. The clock must outlive every source, token and
// wait that uses it; Clock::Real() lives for the whole process.
//
// Every network operation and every wait takes a Token. Cancellation is racy by nature: a
// result may still arrive just after a cancel, and callers accept it.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace corvane {

namespace internal {
struct TokenState;
}

// Keeps a callback registered on a token while it lives. Destroying it deregisters the
// callback; if the callback is running on another thread at that moment, the destructor
// waits for it to finish, so whatever the callback touches may be released right after.
class [[nodiscard]] CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { Reset(); }

  // Deregisters now (see the class comment).
  void Reset();

 private:
  friend class Token;
  CancelCallback(std::weak_ptr<internal::TokenState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::weak_ptr<internal::TokenState> state_;
  uint64_t id_ = 0;
};

class Token {
 public:
  // A token that never ends, on the real clock; the root of tokens that have no owner to
  // cancel them.
  static Token Background();

  // True once the token was cancelled or its clock has reached its deadline. Asking is a
  // pure read: it never ends the token nor runs its callbacks, which the clock's timer
  // does at the deadline (so for a moment Done() may hold while callbacks are pending).
  bool Done() const;
  // The deadline on the token's clock, if the token has one. "No deadline" is its own state.
  std::optional<MonoTime> Deadline() const;
  // The time left until the deadline (zero once it has passed), for handing a limit to the
  // system or a library that waits on the host's clock; nothing when there is no deadline.
  std::optional<Duration> Remaining() const;
  // Why the token ended: ErrCancelled or ErrDeadlineExceeded; nothing while it is live.
  std::optional<Error> Err() const;
  // The clock the token measures time on.
  const Clock& clock() const;

  // Runs `fn` once when the token ends, on the thread that ends it: the one that cancels,
  // or the clock's timer at the deadline. When the token has ended already, runs it at once
  // on this thread. `fn` must not block, nor take a mutex that its canceller may hold.
  CancelCallback OnCancel(std::function<void()> fn) const;

  // Sleep for `d`, or until `until`, on the token's clock. Return true when the time
  // passed, false when the token ended first.
  bool SleepFor(Duration d) const;
  bool SleepUntil(MonoTime until) const;

  // Waits on `cv` until `pred` holds, `until` passes on the token's clock or the token
  // ends, whichever comes first; returns pred(). `lock` must hold the mutex that guards what
  // `pred` reads and that notifiers of `cv` take; the token must not be ended by a thread
  // holding that mutex. Spurious wake-ups never end the wait early.
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<MonoTime> until, Pred pred) const {
    return timedWait(lock, cv, until, [&pred] { return static_cast<bool>(pred()); });
  }

 private:
  friend class CancelSource;
  explicit Token(std::shared_ptr<internal::TokenState> state) : state_(std::move(state)) {}

  bool timedWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<MonoTime> until, const std::function<bool()>& pred) const;

  std::shared_ptr<internal::TokenState> state_;
};

class CancelSource {
 public:
  // A root source, as owned by the `run` command, measuring time on `clock`.
  explicit CancelSource(const Clock& clock = Clock::Real());
  // A child of `parent` with no limit of its own.
  explicit CancelSource(const Token& parent);
  // A child of `parent` that also ends `timeout` from now on the parent's clock.
  CancelSource(const Token& parent, Duration timeout);
  // A child of `parent` that also ends at `deadline` on the parent's clock.
  CancelSource(const Token& parent, MonoTime deadline);
  // Ends the token: work still holding it stops, and the parent forgets it.
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  Token token() const { return Token(state_); }
  void Cancel();

 private:
  CancelSource(const Token& parent, std::optional<MonoTime> deadline);

  std::shared_ptr<internal::TokenState> state_;
  CancelCallback parent_link_;
};

// The error of a token that has ended, with `context` on the outside ("connect
// 192.0.2.1:443: deadline exceeded"): ErrDeadlineExceeded, marked as a timeout, when its
// deadline passed; ErrCancelled otherwise, also for a token that has not ended.
[[nodiscard]] Error TokenError(const Token& token, std::string_view context = {});

}  // namespace corvane
