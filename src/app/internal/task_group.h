// The agent's long-running tasks, one thread each. The count of running tasks is raised
// before a task starts, so a wait for them cannot miss one, and lowered when its body
// returns, on every way out.
#pragma once

#include "base/error.h"
#include "base/mutex.h"
#include "base/token.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace corvane::app {

using TaskBody = std::function<void(const Token&)>;
// Starts a task on the agent's token; a task that cannot start is logged, not fatal.
using Spawn = std::function<void(TaskBody)>;

class TaskGroup {
 public:
  // Starts a thread that runs `body`; throws std::system_error when the system has none
  // to give, as std::jthread's constructor does.
  using ThreadStarter = std::function<std::jthread(std::function<void()> body)>;

  TaskGroup();
  // For tests: threads come from `start`.
  explicit TaskGroup(ThreadStarter start);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for the tasks still running.
  ~TaskGroup() { Wait(); }

  // Runs `body` on a thread of its own. Fails, having started nothing, when no thread could
  // be started.
  [[nodiscard]] Expected<void> Spawn(const Token& token, TaskBody body) EXCLUDES(mu_);
  // Tasks whose body has not returned yet.
  int64_t Running() const { return running_.load(); }
  // Threads started and not yet joined, finished or not.
  size_t Threads() const EXCLUDES(mu_);
  // Returns once every task started so far has ended, its thread joined.
  void Wait() EXCLUDES(mu_);

 private:
  const ThreadStarter start_;
  std::atomic<int64_t> running_{0};
  mutable Mutex mu_;
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
};

}  // namespace corvane::app
