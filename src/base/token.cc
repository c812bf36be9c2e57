#include "base/token.h"

#include "base/errors.h"

#include <algorithm>
#include <map>
#include <thread>

namespace corvane {
namespace internal {

struct TokenState {
  explicit TokenState(const Clock& c) : clock(&c) {}

  const Clock* const clock;
  std::mutex mu;
  std::condition_variable cv;  // wakes deregistrations waiting for a callback
  bool cancellable = true;     // false only for the background token
  bool done = false;
  const Sentinel* reason = nullptr;
  std::optional<MonoTime> deadline;  // set before the state is shared, constant after
  Clock::TimerId deadline_timer = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // ordered: callbacks run in order
  uint64_t running_id = 0;
  std::thread::id running_thread;

  bool PastDeadline() const { return deadline && clock->Now() >= *deadline; }

  // Ends the token once: records why, drops its deadline timer and runs the callbacks,
  // each outside the lock so that a callback may itself touch tokens.
  void End(const Sentinel& why) {
    Clock::TimerId timer = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      reason = &why;
      timer = std::exchange(deadline_timer, 0);
    }
    if (timer != 0) clock->CancelTimer(timer);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard<std::mutex> lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
  }

  void Deregister(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    if (callbacks.erase(id) != 0) return;
    cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
  }
};

}  // namespace internal

using internal::TokenState;

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelCallback::Reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->Deregister(id_);
  state_.reset();
  id_ = 0;
}

Token Token::Background() {
  static const std::shared_ptr<TokenState> background = [] {
    auto state = std::make_shared<TokenState>(Clock::Real());
    state->cancellable = false;
    return state;
  }();
  return Token(background);
}

bool Token::Done() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->done) return true;
  }
  return state_->PastDeadline();
}

std::optional<MonoTime> Token::Deadline() const { return state_->deadline; }

std::optional<Duration> Token::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  return std::max(Duration::zero(), *state_->deadline - state_->clock->Now());
}

std::optional<Error> Token::Err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->done) return Error(*state_->reason);
  }
  if (state_->PastDeadline()) return Error(ErrDeadlineExceeded);
  return std::nullopt;
}

const Clock& Token::clock() const { return *state_->clock; }

CancelCallback Token::OnCancel(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelCallback(state_, id);
    }
  }
  fn();
  return {};
}

bool Token::SleepFor(Duration d) const { return SleepUntil(DeadlineAfter(clock().Now(), d)); }

bool Token::SleepUntil(MonoTime until) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  timedWait(lock, cv, until, [] { return false; });
  return !Done();
}

bool Token::timedWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      std::optional<MonoTime> until, const std::function<bool()>& pred) const {
  // The wake-ups take the caller's mutex before notifying, so none can slip in between a
  // check of the predicate and the wait below. On this thread (the token had ended
  // already) the mutex is held and the predicate is checked before any wait, so there is
  // nothing to wake.
  std::mutex* mu = lock.mutex();
  const std::thread::id waiter = std::this_thread::get_id();
  auto wake = [mu, &cv, waiter] {
    if (std::this_thread::get_id() == waiter) return;
    { std::lock_guard<std::mutex> guard(*mu); }
    cv.notify_all();
  };
  CancelCallback on_end = OnCancel(wake);

  // The wait has a timer of its own even when only the deadline bounds it: the deadline
  // ends the token anyway, but a fake clock counts the waits by their timers.
  std::optional<MonoTime> limit = until;
  if (auto deadline = Deadline(); deadline && (!limit || *deadline < *limit)) limit = deadline;
  bool time_up = false;  // guarded by *mu
  Clock::TimerId timer = 0;
  if (limit) {
    timer = clock().AddTimer(*limit, Clock::TimerKind::kWait, [mu, &cv, &time_up, waiter] {
      if (std::this_thread::get_id() == waiter) {
        time_up = true;
        return;
      }
      {
        std::lock_guard<std::mutex> guard(*mu);
        time_up = true;
      }
      cv.notify_all();
    });
  }

  // A time already reached needs no timer to fire: a fake clock fires it only at its next
  // Advance().
  cv.wait(lock, [&] { return pred() || time_up || (until && clock().Now() >= *until) || Done(); });
  bool result = pred();
  lock.unlock();  // the timer and the callback may be running: both take the same mutex
  if (timer != 0) clock().CancelTimer(timer);
  on_end.Reset();
  lock.lock();
  return result;
}

CancelSource::CancelSource(const Clock& clock) : state_(std::make_shared<TokenState>(clock)) {}

CancelSource::CancelSource(const Token& parent) : CancelSource(parent, std::optional<MonoTime>{}) {}

CancelSource::CancelSource(const Token& parent, Duration timeout)
    : CancelSource(parent, std::optional<MonoTime>{DeadlineAfter(parent.clock().Now(), timeout)}) {}

CancelSource::CancelSource(const Token& parent, MonoTime deadline)
    : CancelSource(parent, std::optional<MonoTime>{deadline}) {}

CancelSource::CancelSource(const Token& parent, std::optional<MonoTime> deadline)
    : state_(std::make_shared<TokenState>(parent.clock())) {
  if (auto parent_deadline = parent.Deadline();
      parent_deadline && (!deadline || *parent_deadline < *deadline)) {
    deadline = parent_deadline;
  }
  state_->deadline = deadline;
  // The timer comes before the link to the parent, so that a parent that has ended already
  // ends this token with its timer in place, and the timer goes with it.
  if (deadline) {
    std::weak_ptr<TokenState> weak = state_;
    Clock::TimerId timer = state_->clock->AddTimer(*deadline, Clock::TimerKind::kDeadline, [weak] {
      if (auto state = weak.lock()) state->End(ErrDeadlineExceeded);
    });
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->deadline_timer = timer;
  }
  std::weak_ptr<TokenState> child = state_;
  std::weak_ptr<TokenState> parent_state = parent.state_;
  parent_link_ = parent.OnCancel([child, parent_state] {
    auto c = child.lock();
    auto p = parent_state.lock();
    if (!c) return;
    const Sentinel* why = &ErrCancelled;
    if (p) {
      std::lock_guard<std::mutex> lock(p->mu);
      if (p->reason) why = p->reason;
    }
    c->End(*why);
  });
}

CancelSource::~CancelSource() {
  parent_link_.Reset();
  state_->End(ErrCancelled);
}

void CancelSource::Cancel() { state_->End(ErrCancelled); }

Error TokenError(const Token& token, std::string_view context) {
  Error why = token.Err().value_or(Error(ErrCancelled));
  const bool deadline = Is(why, ErrDeadlineExceeded);
  if (!context.empty()) why = Wrap(std::move(why), context);
  return why.MarkTimeout(deadline);
}

}  // namespace corvane
