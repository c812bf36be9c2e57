#include "base/token.h"

#include "base/errors.h"

#include <map>
#include <queue>
#include <stop_token>
#include <thread>
#include <vector>

namespace corvane {
namespace internal {

struct TokenState {
  std::mutex mu;
  std::condition_variable cv;  // wakes sleepers, and deregistrations waiting for a callback
  bool cancellable = true;     // false only for the background token
  bool done = false;
  const Sentinel* reason = nullptr;
  std::optional<MonoTime> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // ordered: callbacks run in order
  uint64_t running_id = 0;
  std::thread::id running_thread;

  // Ends the token once: records why, wakes sleepers and runs the callbacks, each outside
  // the lock so that a callback may itself touch tokens.
  void End(const Sentinel& why) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      reason = &why;
    }
    cv.notify_all();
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

  // The token ends at its deadline even when the timer thread has not got to it yet.
  bool PastDeadline() { return deadline && MonoNow() >= *deadline; }

  bool CheckDone() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return true;
      if (!PastDeadline()) return false;
    }
    End(ErrDeadlineExceeded);
    return true;
  }

  void Deregister(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    if (callbacks.erase(id) != 0) return;
    cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
  }
};

namespace {

// One thread for the whole process ends tokens at their deadlines, so that callbacks run
// on time even when nobody asks the token.
class DeadlineTimer {
 public:
  // Never destroyed, so its thread is never joined by the exit handlers: a join there can
  // deadlock. With mingw's C runtime, exit() holds the runtime's exit lock while it runs
  // the handlers; the timer's thread, leaving its wait as it is stopped, makes libstdc++
  // set up a function-local static of its atomic waits, which registers an exit handler
  // and so waits for that lock, while the exiting thread waits for the same static. A
  // process that ends needs no timers: the system ends the thread with it.
  static DeadlineTimer& Instance() {
    static DeadlineTimer* const timer = new DeadlineTimer;
    return *timer;
  }

  void Schedule(const std::shared_ptr<TokenState>& state, MonoTime deadline) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
      }
      queue_.push(Entry{deadline, state});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    MonoTime deadline;
    std::weak_ptr<TokenState> state;
    bool operator>(const Entry& other) const { return deadline > other.deadline; }
  };

  void Loop(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      MonoTime next = queue_.top().deadline;
      if (MonoNow() < next) {
        cv_.wait_until(lock, stop, next, [&] { return queue_.top().deadline < next; });
        continue;
      }
      std::weak_ptr<TokenState> weak = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto state = weak.lock()) state->End(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;
};

// Deadlines further out than this are treated as none; adding them to a time point could
// overflow.
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

}  // namespace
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
    auto state = std::make_shared<TokenState>();
    state->cancellable = false;
    return state;
  }();
  return Token(background);
}

bool Token::Done() const { return state_->CheckDone(); }

std::optional<MonoTime> Token::Deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

std::optional<Error> Token::Err() const {
  if (!state_->CheckDone()) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return Error(*state_->reason);
}

CancelCallback Token::OnCancel(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  if (!state_->CheckDone()) {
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

bool Token::SleepFor(Duration d) const {
  MonoTime until = MonoNow() + std::min(d, internal::kForever);
  std::unique_lock<std::mutex> lock(state_->mu);
  MonoTime limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  state_->cv.wait_until(lock, limit, [&] { return state_->done; });
  if (state_->done) return false;
  if (state_->PastDeadline()) {
    lock.unlock();
    state_->End(ErrDeadlineExceeded);
    return false;
  }
  return true;
}

CancelSource::CancelSource() : state_(std::make_shared<TokenState>()) {}

CancelSource::CancelSource(const Token& parent) : CancelSource(parent, std::optional<MonoTime>{}) {}

CancelSource::CancelSource(const Token& parent, Duration timeout)
    : CancelSource(parent, timeout >= internal::kForever
                               ? std::optional<MonoTime>{}
                               : std::optional<MonoTime>{MonoNow() + timeout}) {}

CancelSource::CancelSource(const Token& parent, MonoTime deadline)
    : CancelSource(parent, std::optional<MonoTime>{deadline}) {}

CancelSource::CancelSource(const Token& parent, std::optional<MonoTime> deadline)
    : state_(std::make_shared<TokenState>()) {
  if (auto parent_deadline = parent.Deadline();
      parent_deadline && (!deadline || *parent_deadline < *deadline)) {
    deadline = parent_deadline;
  }
  state_->deadline = deadline;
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
  if (deadline) internal::DeadlineTimer::Instance().Schedule(state_, *deadline);
}

CancelSource::~CancelSource() {
  parent_link_.Reset();
  state_->End(ErrCancelled);
}

void CancelSource::Cancel() { state_->End(ErrCancelled); }

}  // namespace corvane
