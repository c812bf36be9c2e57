// Cancellation tokens. A Token is the read side: it reports whether its work should stop
// (cancelled, or past its deadline), runs callbacks when that happens, and bounds waits.
// A CancelSource owns one token: it cancels it explicitly or when it goes out of scope,
// and derives a child from a parent token, optionally with a shorter time limit. A child
// ends when its parent ends, and its deadline is clamped to the parent's.
//
// Every network operation and every wait takes a Token. Cancellation is racy by nature: a
// result may still arrive just after a cancel, and callers accept it.
#pragma once

#include "base/error.h"
#include "base/time.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
  // A token that never ends; the root of tokens that have no owner to cancel them.
  static Token Background();

  // True once the token was cancelled or its deadline passed.
  bool Done() const;
  // The deadline, if the token has one. "No deadline" is its own state.
  std::optional<MonoTime> Deadline() const;
  // Why the token ended: ErrCancelled or ErrDeadlineExceeded; nothing while it is live.
  std::optional<Error> Err() const;

  // Runs `fn` once when the token ends, on the thread that ends it (or at once, on this
  // thread, when it has ended already). `fn` must not block.
  CancelCallback OnCancel(std::function<void()> fn) const;

  // Sleeps for `d`. Returns true when the whole time passed, false when the token ended
  // first.
  bool SleepFor(Duration d) const;

  // Waits on `cv` until `pred` holds, `until` passes or the token ends, whichever comes
  // first; returns pred(). `lock` must hold the mutex that guards what `pred` reads and
  // that notifiers of `cv` take. Spurious wake-ups never end the wait early.
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<MonoTime> until, Pred pred) const;

 private:
  friend class CancelSource;
  explicit Token(std::shared_ptr<internal::TokenState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::TokenState> state_;
};

class CancelSource {
 public:
  // A root source, as owned by the `run` command.
  CancelSource();
  // A child of `parent` with no limit of its own.
  explicit CancelSource(const Token& parent);
  // A child of `parent` that also ends `timeout` from now.
  CancelSource(const Token& parent, Duration timeout);
  // A child of `parent` that also ends at `deadline`.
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

template <typename Pred>
bool Token::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      std::optional<MonoTime> until, Pred pred) const {
  // The callback takes the caller's mutex before notifying, so the wake-up cannot slip in
  // between a check of Done() and the wait below. On this thread (the token had ended
  // already, or pred() ended it) the mutex is held, and Done() is checked before any
  // wait, so there is nothing to wake.
  std::mutex* mu = lock.mutex();
  const std::thread::id waiter = std::this_thread::get_id();
  CancelCallback wake = OnCancel([mu, &cv, waiter] {
    if (std::this_thread::get_id() == waiter) return;
    { std::lock_guard<std::mutex> guard(*mu); }
    cv.notify_all();
  });
  std::optional<MonoTime> limit = until;
  if (auto deadline = Deadline(); deadline && (!limit || *deadline < *limit)) limit = deadline;
  auto stop = [&] { return pred() || Done(); };
  if (limit) {
    cv.wait_until(lock, *limit, stop);
  } else {
    cv.wait(lock, stop);
  }
  bool result = pred();
  lock.unlock();  // deregistration may wait for the callback, which takes the same mutex
  wake.Reset();
  lock.lock();
  return result;
}

}  // namespace corvane
